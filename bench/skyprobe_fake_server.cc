// A minimal HTTP server for the plugin benchmarks: answers every request with one prepared
// query API answer (a vector of N samples, stamped at start-up), or with "targets" a targets
// API answer of N targets, and closes the connection. The answer goes with a Content-Length,
// or with "chunked" in one chunk, as Prometheus sends a large answer.
// Usage: skyprobe_fake_server <port> <count> [chunked|targets]. Runs until killed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "test_util.h"
#include "vector_answer.h"

int main(int argc, char** argv) {
  bool chunked = argc == 4 && std::string(argv[3]) == "chunked";
  bool targets = argc == 4 && std::string(argv[3]) == "targets";
  if (argc != 3 && !chunked && !targets) {
    std::fprintf(stderr, "usage: %s <port> <count> [chunked|targets]\n", argv[0]);
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  int port = std::atoi(argv[1]);
  long samples = std::atol(argv[2]);
  double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  char ts[32];
  std::snprintf(ts, sizeof ts, "%.3f", now);
  std::string body = targets ? TargetsAnswerBody(samples, "2026-01-02T03:04:05.123456789Z")
                             : VectorAnswerBody(samples, ts);
  std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n";
  if (chunked) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx", body.size());
    answer += "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n" + std::string(size) +
              "\r\n" + body + "\r\n0\r\n\r\n";
  } else {
    answer +=
        "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  }

  int fd = testutil::ListenLoopback(port, 64);
  if (fd < 0) {
    std::perror("listen");
    return 1;
  }
  std::fprintf(stderr, "serving %zu bytes on 127.0.0.1:%d\n", body.size(), port);
  for (;;) {
    int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    // Read the request head; its content does not matter.
    std::string in;
    char buf[4096];
    while (in.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      in.append(buf, static_cast<size_t>(n));
    }
    size_t off = 0;
    while (off < answer.size()) {
      ssize_t n = ::send(c, answer.data() + off, answer.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    ::close(c);
  }
}
