// Test support: the stand-in HTTPS update server (update_server.py) as a subprocess.
//
//   dztest::UpdateServer server(folderWithFiles);
//   setenv("SSL_CERT_FILE", server.caFile().c_str(), 1);
//   server.setFault("latest.json", R"({"status": 404})");
//   ... GET server.baseUrl() + "latest.json" ...
//
// The server runs until the object is destroyed. Failures to start throw std::runtime_error.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace dztest {

class UpdateServer {
 public:
  struct Options {
    std::string base = "/offline-docs/resources/v1/";
    std::string faultsFile;  // passed as --faults when set
    bool verbose = false;    // the server logs requests and errors to stderr
  };

  explicit UpdateServer(const std::string& root) : UpdateServer(root, Options{}) {}

  UpdateServer(const std::string& root, const Options& options) {
    std::vector<std::string> args = {"python3", scriptPath(), "--root", root, "--base", options.base};
    if (!options.faultsFile.empty()) {
      args.push_back("--faults");
      args.push_back(options.faultsFile);
    }
    if (options.verbose) args.push_back("--verbose");
    start(args);
    std::string line = readFirstLine(std::chrono::seconds(30));
    port_ = std::stoi(jsonField(line, "port"));
    controlPort_ = std::stoi(jsonField(line, "control_port"));
    caFile_ = jsonField(line, "ca");
    caDir_ = jsonField(line, "ca_dir");
    baseUrl_ = jsonField(line, "url");
  }

  UpdateServer(const UpdateServer&) = delete;
  UpdateServer& operator=(const UpdateServer&) = delete;

  ~UpdateServer() { stop(); }

  int port() const { return port_; }
  int controlPort() const { return controlPort_; }
  // The CA certificate (PEM) that signed the server's certificate, and a folder holding it under
  // its hash name (for SSL_CERT_DIR).
  const std::string& caFile() const { return caFile_; }
  const std::string& caDir() const { return caDir_; }
  // "https://127.0.0.1:PORT/offline-docs/resources/v1/"
  const std::string& baseUrl() const { return baseUrl_; }

  // Fault entries as JSON objects, see update_server.py.
  void setFaults(const std::string& tableJson) { control("PUT", "/faults", tableJson); }
  void setFault(const std::string& name, const std::string& faultJson) { control("PUT", "/faults/" + name, faultJson); }
  void clearFaults() { control("DELETE", "/faults", ""); }
  // The requests served so far as a JSON array of {"method", "path", "headers": [[name, value]...]}.
  std::string requests() { return control("GET", "/requests", ""); }
  void clearRequests() { control("DELETE", "/requests", ""); }

 private:
  static std::string scriptPath() {
    if (const char* src = std::getenv("DZ_SOURCE_DIR")) return std::string(src) + "/tests/support/update_server.py";
    std::string self = __FILE__;
    return self.substr(0, self.rfind('/') + 1) + "update_server.py";
  }

  void start(const std::vector<std::string>& args) {
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    if (::pipe2(out, O_CLOEXEC) != 0) {
      ::close(in[0]);
      ::close(in[1]);
      throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int rc = ::posix_spawnp(&pid_, "python3", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    if (rc != 0) {
      pid_ = -1;
      stop();
      throw std::runtime_error("cannot start python3: " + std::to_string(rc));
    }
  }

  std::string readFirstLine(std::chrono::seconds timeout) {
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (line.find('\n') == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{stdout_, POLLIN, 0};
      char buf[4096];
      ssize_t n = 0;
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0 ||
          (n = ::read(stdout_, buf, sizeof buf)) <= 0) {
        stop();
        throw std::runtime_error("update server did not start: got \"" + line + "\"");
      }
      line.append(buf, static_cast<std::size_t>(n));
    }
    // Nothing else comes on stdout.
    ::close(stdout_);
    stdout_ = -1;
    return line.substr(0, line.find('\n'));
  }

  // The value of a top-level string or number member of the flat JSON object that the server
  // prints (its strings are paths and URLs without escapes).
  static std::string jsonField(const std::string& json, const std::string& key) {
    std::size_t k = json.find("\"" + key + "\":");
    if (k == std::string::npos) throw std::runtime_error("update server line lacks " + key + ": " + json);
    std::size_t v = json.find_first_not_of(' ', k + key.size() + 3);
    if (json[v] == '"') return json.substr(v + 1, json.find('"', v + 1) - v - 1);
    return json.substr(v, json.find_first_of(",}", v) - v);
  }

  void stop() {
    if (stdin_ >= 0) ::close(stdin_);
    if (stdout_ >= 0) ::close(stdout_);
    stdin_ = stdout_ = -1;
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    // The server stops on its own within a poll round; SIGKILL if it hangs.
    for (int i = 0; i < 50; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  // One request to the plain-HTTP control port; returns the reply body.
  std::string control(const std::string& method, const std::string& target, const std::string& body) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(controlPort_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      throw std::runtime_error("cannot reach the update server's control port");
    }
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\n\r\n" + body;
    (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    std::string reply;
    char buf[65536];
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 10000) <= 0) break;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      reply.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (reply.compare(0, 12, "HTTP/1.0 200") != 0 && reply.compare(0, 12, "HTTP/1.1 200") != 0) {
      throw std::runtime_error("update server control " + method + " " + target + " failed: " + reply);
    }
    std::size_t headEnd = reply.find("\r\n\r\n");
    return headEnd == std::string::npos ? std::string() : reply.substr(headEnd + 4);
  }

  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  int port_ = 0;
  int controlPort_ = 0;
  std::string caFile_;
  std::string caDir_;
  std::string baseUrl_;
};

}  // namespace dztest
