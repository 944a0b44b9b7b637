// Finds and loads the window module. Nothing of the window toolkit or the
// web engine is linked into the program itself.

#include <dlfcn.h>

#include <filesystem>
#include <system_error>

#include "window.hpp"

namespace tavoku::shell {
namespace {

using EntryPoint = bool (*)(app::AppState*, const app::CommandTable*, app::Runtime*,
                            const WindowOptions*, int*);

// Next to the executable that is running, wherever it was started from.
std::filesystem::path module_path() {
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return kWindowModuleName;
  return self.parent_path() / kWindowModuleName;
}

}  // namespace

std::expected<std::optional<int>, std::string> run_window_module(app::AppState& state,
                                                                 const app::CommandTable& table,
                                                                 app::Runtime& runtime,
                                                                 const WindowOptions& options) {
  const auto path = module_path();
  // Never unloaded: the window's callbacks may run until the process ends.
  void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    const char* why = ::dlerror();
    return std::unexpected("cannot load the window module " + path.string() + ": " +
                           (why != nullptr ? why : "unknown error"));
  }
  auto entry = reinterpret_cast<EntryPoint>(::dlsym(module, "tavoku_window_run"));
  if (entry == nullptr) {
    return std::unexpected("the window module " + path.string() + " has no entry point");
  }
  int code = 0;
  if (!entry(&state, &table, &runtime, &options, &code)) return std::nullopt;
  return code;
}

}  // namespace tavoku::shell
