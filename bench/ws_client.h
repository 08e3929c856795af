// bench/ws_client.h -- the plain-socket WebSocket client that the load programs share: masked text
// frames, whole sends and reads, and a loopback connection upgraded with a fixed key. Any failure
// ends the program with status 2, since a benchmark has nothing to measure after one.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace bench {

constexpr size_t ack_bytes = 6;  // 81 04 "OK\r\n"

// A client's text frame of up to 125 bytes, masked as a client must.
inline std::string masked_frame(const std::string& text) {
  const unsigned char key[4] = {0x12, 0x34, 0x56, 0x78};
  std::string f;
  f.push_back(static_cast<char>(0x81));
  f.push_back(static_cast<char>(0x80 | text.size()));
  f.append(reinterpret_cast<const char*>(key), 4);
  for (size_t i = 0; i < text.size(); ++i) f.push_back(static_cast<char>(text[i] ^ key[i % 4]));
  return f;
}

inline void send_all(int s, const std::string& b) {
  size_t done = 0;
  while (done < b.size()) {
    ssize_t k = send(s, b.data() + done, b.size() - done, MSG_NOSIGNAL);
    if (k <= 0) {
      perror("send");
      std::exit(2);
    }
    done += static_cast<size_t>(k);
  }
}

inline bool read_exact(int s, char* b, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t k = recv(s, b + got, n - got, 0);
    if (k <= 0) return false;
    got += static_cast<size_t>(k);
  }
  return true;
}

// A TCP connection to 127.0.0.1:port with Nagle off, so that each small message leaves at once.
inline int dial(int port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    perror("connect");
    std::exit(2);
  }
  int one = 1;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return s;
}

// dial, then the upgrade; its response is read byte by byte so that nothing after it is taken.
inline int open_websocket(int port) {
  int s = dial(port);
  send_all(s, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
  std::string got;
  char c;
  while (got.size() < 4 || got.compare(got.size() - 4, 4, "\r\n\r\n") != 0) {
    if (recv(s, &c, 1, 0) != 1) {
      std::fprintf(stderr, "no upgrade response\n");
      std::exit(2);
    }
    got.push_back(c);
  }
  if (got.rfind("HTTP/1.1 101", 0) != 0) {
    std::fprintf(stderr, "upgrade refused: %s\n", got.c_str());
    std::exit(2);
  }
  return s;
}

}  // namespace bench
