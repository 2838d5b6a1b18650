// `serve` blocks with the interpreter lock held for the whole server life, as
// every function of the module does: no other Python thread runs meanwhile,
// and no server thread calls into the interpreter. Because the lock is held,
// the interpreter's SIGINT handler could never raise KeyboardInterrupt; the
// server catches Ctrl+C itself from the banner on and hands SIGINT back
// before `serve` returns (see app/interrupt.h in morva-server).
#include "serve.h"

#include <cstdint>
#include <memory>
#include <string>

#include "arguments.h"
#include "errors.h"
#include "morva/server/console.h"
#include "morva/server/logging.h"
#include "morva/server/run_server.h"

namespace morva::py {
namespace {

constexpr std::uint16_t kDefaultPort = 3000;
constexpr Parameters kServe{"serve", {"port", nullptr}, 0};

// The server writes to file descriptor 1 directly; what the program printed
// before must come out first, not after the server's lines.
void flush_python_stdout() {
  PyObject* stream = PySys_GetObject("stdout");  // borrowed
  if (stream == nullptr || stream == Py_None) return;
  PyObject* result = PyObject_CallMethod(stream, "flush", nullptr);
  if (result == nullptr) {
    PyErr_Clear();  // a broken stream does not keep the server from starting
  } else {
    Py_DECREF(result);
  }
}

// The health routes' request count and start instant belong to the loaded
// module: a second `serve` in one process goes on from the first.
const std::shared_ptr<server::HealthCounters>& module_health_figures() {
  static const auto figures = std::make_shared<server::HealthCounters>();
  return figures;
}

}  // namespace

PyObject* serve(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    ArgumentReader arguments(kServe, args, kwargs);
    const std::uint16_t port = arguments.number<std::uint16_t>(0, kDefaultPort);

    // Fails on every call but the first of the process; the first logger stays.
    server::install_console_logger();

    flush_python_stdout();
    server::write_console_line("Starting Morva server (port " + std::to_string(port) + ")...");
    server::write_console_line("Press Ctrl+C to stop");
    server::write_console_line("");

    server::run_server_blocking(port, module_health_figures());
    return Py_NewRef(Py_None);
  });
}

}  // namespace morva::py
