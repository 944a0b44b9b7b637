#pragma once

// For the updater tests: a small HTTP server on 127.0.0.1 with canned
// replies, and minisign key pairs and signatures made by the real tool.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "tavoku/core/base64.hpp"

namespace tavoku::app::update::testing_support {

namespace fs = std::filesystem;

struct Reply {
  int status = 200;
  std::string body;
  // Send a Content-Length header (else the body ends when the connection
  // closes, and the size is unknown).
  bool announce_length = true;
  // Close the connection after this many body bytes, with the full length
  // announced.
  std::optional<std::size_t> cut_after{};
};

class TestServer {
 public:
  TestServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~TestServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  void set(const std::string& path, Reply reply) {
    std::lock_guard lock(mutex_);
    replies_[path] = std::move(reply);
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      handle(client);
      ::close(client);
    }
  }

  void handle(int client) {
    std::string request;
    char buffer[4096];
    for (int reads = 0; reads < 64 && request.find("\r\n\r\n") == std::string::npos; ++reads) {
      pollfd p{client, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) return;
      const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      request.append(buffer, static_cast<std::size_t>(n));
    }
    std::istringstream line(request.substr(0, request.find("\r\n")));
    std::string method, path;
    line >> method >> path;
    Reply reply{404, "not here"};
    {
      std::lock_guard lock(mutex_);
      if (auto it = replies_.find(path); it != replies_.end()) reply = it->second;
    }
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " X\r\nConnection: close\r\n";
    if (reply.announce_length)
      head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    head += "\r\n";
    const std::size_t body_size = reply.cut_after ? *reply.cut_after : reply.body.size();
    std::string out = head + reply.body.substr(0, body_size);
    for (std::size_t sent = 0; sent < out.size();) {
      const ssize_t n = ::send(client, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::map<std::string, Reply> replies_;
  std::thread thread_;
};

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void write_file(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

inline std::string b64(const std::string& text) {
  return core::base64_encode(core::as_bytes(text));
}

inline fs::path fresh_dir(const std::string& name) {
  const fs::path dir =
      fs::temp_directory_path() / ("tavoku-update-" + name + "-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// A key pair made by `minisign -G` in `dir`, without a password.
struct KeyPair {
  fs::path public_file, secret_file;
  std::string public_file_text() const { return read_file(public_file); }
  // The second line of the public-key file.
  std::string key_line() const {
    std::istringstream in(public_file_text());
    std::string line;
    std::getline(in, line);
    std::getline(in, line);
    return line;
  }
};

inline int run(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str());
}

inline KeyPair make_key(const fs::path& dir, const std::string& name) {
  KeyPair k{dir / (name + ".pub"), dir / (name + ".key")};
  run("minisign -G -f -W -p '" + k.public_file.string() + "' -s '" + k.secret_file.string() + "'");
  return k;
}

// The .minisig text for `file`; `legacy` asks for the old unhashed form.
inline std::string sign(const KeyPair& key, const fs::path& file, bool legacy = false,
                        const std::string& trusted = "tavoku test") {
  const fs::path sig = file.string() + ".minisig";
  fs::remove(sig);
  run(std::string("minisign -S ") + (legacy ? "-l " : "") + "-s '" + key.secret_file.string() +
      "' -t '" + trusted + "' -x '" + sig.string() + "' -m '" + file.string() + "'");
  return read_file(sig);
}

}  // namespace tavoku::app::update::testing_support
