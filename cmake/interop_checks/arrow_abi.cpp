// Configure-time check: Arrow functions that take and return std::string
// link and behave, so the wheel shares this compiler's C++ ABI.
#include <arrow/api.h>

int main() {
  std::string text = "abc";
  auto buffer = arrow::Buffer::FromString(text);
  if (buffer->ToString() != "abc") return 1;
  if (arrow::timestamp(arrow::TimeUnit::MICRO, std::string("UTC"))->ToString() != "timestamp[us, tz=UTC]") return 1;
  return arrow::Status::Invalid(std::string("x")).ToString() == "Invalid: x" ? 0 : 1;
}
