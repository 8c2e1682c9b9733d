// Intra gradient prediction and block motion compensation. Every sum and
// difference runs on uint64_t: signed 64-bit arithmetic that wraps, without
// the undefined behaviour of signed overflow.
#include <cstring>

#include "core/errors.hpp"
#include "tools/video/video.hpp"

namespace qv5::video {

namespace {

inline int64_t wadd(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}
inline int64_t wsub(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}
// |d| modulo 2^64: |INT64_MIN| stays INT64_MIN.
inline uint64_t wabs(uint64_t d) { return static_cast<int64_t>(d) < 0 ? 0 - d : d; }

// Copies every grid block's source block from `prev` into `out`.
void place_blocks(Frame& out, const Frame& prev, const std::vector<int64_t>& mvs, size_t block) {
  // Integer division leaves partial blocks out of the grid: a width of 40 with block 16 gives 2
  // columns, so samples 32 to 39 of each row are not written here and keep what the caller put in
  // `out`.
  const size_t nby = prev.h / block, nbx = prev.w / block;
  size_t k = 0;
  for (size_t by = 0; by < nby; ++by)
    for (size_t bx = 0; bx < nbx; ++bx, k += 2) {
      // Vectors can be negative, so the sum is formed signed and cast back. Nothing is
      // bounds-checked here: callers must pass only vectors whose source block lies inside `prev`.
      const size_t sy = static_cast<size_t>(static_cast<int64_t>(by * block) + mvs[k]);
      const size_t sx = static_cast<size_t>(static_cast<int64_t>(bx * block) + mvs[k + 1]);
      // `out` must own its samples separately from `prev`: a shifted source may overlap its
      // target, which memcpy does not allow.
      for (size_t y = 0; y < block; ++y)
        std::memcpy(&out.v[(by * block + y) * out.w + bx * block], &prev.v[(sy + y) * prev.w + sx],
                    block * sizeof(int64_t));
    }
}

}  // namespace

// Worked example: rows {5, 7} and {6, 9} give {5, 2} and {1, 1}, the last being 9 - 6 - 7 + 5.
Frame grad_fwd(const Frame& x) {
  Frame r(x.h, x.w);
  for (size_t i = 0; i < x.h; ++i)
    for (size_t j = 0; j < x.w; ++j) {
      const int64_t left = j ? x.at(i, j - 1) : 0;
      const int64_t up = i ? x.at(i - 1, j) : 0;
      const int64_t diag = i && j ? x.at(i - 1, j - 1) : 0;
      r.at(i, j) = wadd(wsub(wsub(x.at(i, j), left), up), diag);
    }
  return r;
}

// Undoes the example of grad_fwd: {5, 2}, {1, 1} becomes {5, 7}, {1, 2} after the row sums and {5,
// 7}, {6, 9} after the column sums.
Frame grad_inv(const Frame& r) {
  Frame x = r;
  // The sums run in place, so j must ascend: each step reads a left neighbour that is already
  // summed.
  for (size_t i = 0; i < x.h; ++i)
    for (size_t j = 1; j < x.w; ++j) x.at(i, j) = wadd(x.at(i, j), x.at(i, j - 1));
  for (size_t i = 1; i < x.h; ++i)
    for (size_t j = 0; j < x.w; ++j) x.at(i, j) = wadd(x.at(i, j), x.at(i - 1, j));
  return x;
}

MotionPrediction motion_predict(const Frame& cur, const Frame& prev, size_t block, size_t search) {
  if (cur.h != prev.h || cur.w != prev.w) throw ValueError("motion search: frames of different shapes");
  if (block == 0) throw ValueError("motion search: block side must be positive");
  const size_t nby = cur.h / block, nbx = cur.w / block;
  const int64_t s = static_cast<int64_t>(search);
  const int64_t H = static_cast<int64_t>(cur.h), W = static_cast<int64_t>(cur.w), B = static_cast<int64_t>(block);
  std::vector<int64_t> mvs(2 * nby * nbx, 0);
  size_t k = 0;
  for (size_t by = 0; by < nby; ++by)
    for (size_t bx = 0; bx < nbx; ++bx, k += 2) {
      const int64_t y0 = static_cast<int64_t>(by) * B, x0 = static_cast<int64_t>(bx) * B;
      int64_t best = INT64_MAX;
      for (int64_t dy = -s; dy <= s; ++dy) {
        // A shift of 0 passes for every grid block, so each has at least one candidate. With H =
        // 32 and B = 16, the block at y0 = 16 can only move up or stay.
        if (y0 + dy < 0 || y0 + dy + B > H) continue;
        for (int64_t dx = -s; dx <= s; ++dx) {
          if (x0 + dx < 0 || x0 + dx + B > W) continue;
          uint64_t sad = 0;
          for (int64_t y = 0; y < B; ++y) {
            const int64_t* c = &cur.v[static_cast<size_t>((y0 + y) * W + x0)];
            const int64_t* p = &prev.v[static_cast<size_t>((y0 + y + dy) * W + x0 + dx)];
            for (int64_t x = 0; x < B; ++x)
              sad += wabs(static_cast<uint64_t>(c[x]) - static_cast<uint64_t>(p[x]));
          }
          // The strict comparison keeps the first of equal shifts: between two identical flat
          // frames, the block at the origin gets (0, 0), while one with room above and to the left
          // gets (-search, -search).
          if (static_cast<int64_t>(sad) < best) {
            best = static_cast<int64_t>(sad);
            mvs[k] = dy;
            mvs[k + 1] = dx;
          }
        }
      }
    }
  // The prediction starts as a copy of `prev`, which fills the samples outside the grid. `mvs` has
  // been moved from, so the next line reads `out.mvs`.
  MotionPrediction out{prev, std::move(mvs)};
  place_blocks(out.prediction, prev, out.mvs, block);
  return out;
}

Frame motion_reconstruct(const Frame& prev, const std::vector<int64_t>& mvs, const Frame& residual, size_t block) {
  if (block == 0) throw ValueError("motion vectors: block side must be positive");
  if (residual.h != prev.h || residual.w != prev.w) throw ValueError("motion vectors: residual of another shape");
  const size_t nby = prev.h / block, nbx = prev.w / block;
  // Only a short list is refused; values past the last block are ignored.
  if (mvs.size() < 2 * nby * nbx)
    throw ValueError("motion vectors: " + std::to_string(mvs.size()) + " values for " +
                     std::to_string(nby * nbx) + " blocks");
  const int64_t H = static_cast<int64_t>(prev.h), W = static_cast<int64_t>(prev.w), B = static_cast<int64_t>(block);
  size_t k = 0;
  for (size_t by = 0; by < nby; ++by)
    for (size_t bx = 0; bx < nbx; ++bx, k += 2) {
      const int64_t dy = mvs[k], dx = mvs[k + 1];
      const int64_t y0 = static_cast<int64_t>(by) * B, x0 = static_cast<int64_t>(bx) * B;
      // Vectors come from the file: compare without forming sums that overflow.
      const bool in_y = dy >= -y0 && dy <= H - B - y0;
      // With W = 40, B = 16 and x0 = 16, dx may run from -16 to 8: any shift inside the frame is
      // accepted, whatever range the search used.
      const bool in_x = dx >= -x0 && dx <= W - B - x0;
      if (!in_y || !in_x)
        throw ValueError("motion vector (" + std::to_string(dy) + ", " + std::to_string(dx) + ") of block (" +
                         std::to_string(by) + ", " + std::to_string(bx) + ") leaves the frame");
    }
  // Reached only once every vector has passed, since place_blocks copies unchecked.
  Frame out = prev;
  place_blocks(out, prev, mvs, block);
  // Covers samples outside the grid too, where the residual is added to the previous frame's own
  // value.
  for (size_t i = 0; i < out.v.size(); ++i) out.v[i] = wadd(out.v[i], residual.v[i]);
  return out;
}

}  // namespace qv5::video
