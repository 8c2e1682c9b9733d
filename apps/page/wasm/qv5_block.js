// Loader of the page's block decoder (qv5_block.wasm). QV5Module({wasmBinary})
// instantiates the module and resolves to an object with:
//   FS.writeFile(path, bytes)   stores a file in the decoder's in-memory map
//   ccall(name, ret, argTypes, args)   "number" and "string" arguments
//   _malloc(n), _free(p), getValue(p, "i32" | "i64" (a BigInt) | ...)
//   HEAPU8                      a view of the heap, renewed when memory grows
// The module needs no imports; any it names are answered with "not
// supported" so that an unused system call never stops instantiation.
var QV5Module = (function () {
  "use strict";

  var ENOSYS = 52;

  function stubImports(module) {
    var imports = {};
    WebAssembly.Module.imports(module).forEach(function (imp) {
      if (imp.kind !== "function") return;
      (imports[imp.module] = imports[imp.module] || {})[imp.name] = function () {
        return ENOSYS;
      };
    });
    return imports;
  }

  function utf8Bytes(text) {
    return new TextEncoder().encode(String(text));
  }

  function factory(options) {
    options = options || {};
    return Promise.resolve()
      .then(function () {
        if (!options.wasmBinary) throw new Error("QV5Module: wasmBinary is required");
        return WebAssembly.compile(options.wasmBinary);
      })
      .then(function (module) {
        return WebAssembly.instantiate(module, stubImports(module));
      })
      .then(function (instance) {
        var ex = instance.exports;
        if (typeof ex._initialize === "function") ex._initialize();
        var memory = ex.memory;

        var viewBuffer = null;
        var u8 = null;
        var dv = null;
        function views() {
          if (viewBuffer !== memory.buffer) {
            viewBuffer = memory.buffer;
            u8 = new Uint8Array(viewBuffer);
            dv = new DataView(viewBuffer);
          }
        }

        function malloc(n) {
          return ex.malloc(n >>> 0) >>> 0;
        }
        function free(p) {
          ex.free(p >>> 0);
        }

        // A NUL-terminated UTF-8 copy of `text` on the heap.
        function heapString(text) {
          var b = utf8Bytes(text);
          var p = malloc(b.length + 1);
          if (!p) throw new Error("QV5Module: out of memory");
          views();
          u8.set(b, p);
          u8[p + b.length] = 0;
          return p;
        }

        function getValue(ptr, type) {
          views();
          ptr = ptr >>> 0;
          switch (type) {
            case "i8": return dv.getInt8(ptr);
            case "i16": return dv.getInt16(ptr, true);
            case "i32": return dv.getInt32(ptr, true);
            case "i64": return dv.getBigInt64(ptr, true);
            case "float": return dv.getFloat32(ptr, true);
            case "double": return dv.getFloat64(ptr, true);
            case "*": return dv.getUint32(ptr, true);
            default: throw new Error("QV5Module: getValue type " + type);
          }
        }

        function ccall(name, returnType, argTypes, args) {
          var fn = ex[name];
          if (typeof fn !== "function") throw new Error("QV5Module: no function " + name);
          argTypes = argTypes || [];
          args = args || [];
          var temps = [];
          try {
            var values = args.map(function (a, i) {
              if (argTypes[i] === "string") {
                if (a === null || a === undefined) return 0;
                var p = heapString(a);
                temps.push(p);
                return p;
              }
              return a;
            });
            var r = fn.apply(null, values);
            if (returnType === "string") {
              if (!r) return "";
              views();
              var end = r >>> 0;
              while (u8[end]) end++;
              return new TextDecoder().decode(u8.subarray(r >>> 0, end));
            }
            if (returnType === null || returnType === "void") return undefined;
            return r;
          } finally {
            temps.forEach(free);
          }
        }

        var FS = {
          writeFile: function (path, data) {
            var bytes =
              typeof data === "string" ? utf8Bytes(data) : data instanceof Uint8Array ? data : new Uint8Array(data);
            var p = malloc(bytes.length || 1);
            if (!p) throw new Error("QV5Module: out of memory for " + path);
            views();
            u8.set(bytes, p);
            // The decoder takes the buffer over, also when it fails.
            var rc = ccall("qv5fs_put", "number", ["string", "number", "number"], [path, p, bytes.length]);
            if (rc !== 0) throw new Error("QV5Module: cannot store " + path + " (" + rc + ")");
          },
        };

        var M = {
          FS: FS,
          ccall: ccall,
          getValue: getValue,
          _malloc: malloc,
          _free: free,
          asm: ex,
        };
        Object.defineProperty(M, "HEAPU8", {
          get: function () {
            views();
            return u8;
          },
        });
        return M;
      });
  }

  return factory;
})();

if (typeof module === "object" && module && module.exports) module.exports = QV5Module;
