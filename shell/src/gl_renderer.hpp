#pragma once

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>

namespace tavoku::shell {

// The name of the device that draws OpenGL here (GL_RENDERER of a context
// on the default device), or empty when no context could be made. Loads
// the GL driver; call it where the web engine is about to load it anyway.
std::string probe_gl_renderer();

// Whether a GL_RENDERER name is a rasteriser running on the CPU. There the
// web engine's compositing draws every layer of the page into memory of its
// own and blends them on the CPU: painting the page directly looks the
// same, costs less than half the memory and less CPU time.
inline bool is_software_renderer(std::string_view renderer) {
  std::string name(renderer);
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (std::string_view software :
       {"llvmpipe", "softpipe", "swrast", "software rasterizer", "swiftshader"}) {
    if (name.find(software) != std::string::npos) return true;
  }
  return false;
}

}  // namespace tavoku::shell
