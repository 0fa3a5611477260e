/*
 * Relays loopback TCP connections to an upstream broker. Start binds the listener and runs
 * AcceptLoop on its own thread. Each accepted client gets a broker connection and two Pump
 * threads, held in a Link kept in links_ under mu_. Only the broker-to-client pump gets the Link's
 * inject queue; it tracks MQTT packet ends with PacketBoundary so queued bytes go between whole
 * packets. Closing a Link shuts its sockets; its destructor joins both pumps.
 */
#include "relay.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <random>

namespace oska::sim {
namespace {

using Clock = std::chrono::steady_clock;

// Retries after EINTR and loops over partial writes. MSG_NOSIGNAL makes a closed peer return an
// error instead of raising SIGPIPE, and a zero-byte send also counts as failure.
bool SendAll(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// Where the MQTT packets of a byte stream begin and end, so that injected bytes go between two.
class PacketBoundary {
 public:
  // Consumes `data`; returns how many of its bytes complete the packet in progress, or
  // npos when all of `data` is inside it. `at_boundary` says whether no packet is in progress.
  void Feed(const char* data, std::size_t n, std::vector<std::size_t>& ends) {
    // A packet is one type byte, then a length of 7 bits per byte, low group first, continued
    // while the high bit is set, then that many body bytes. Offsets in ends are relative to this
    // call's data. For 0x30 0x05 plus five body bytes, the end is at 7; length bytes 0x80 0x01
    // give 1 << 7 = 128.
    for (std::size_t i = 0; i < n;) {
      if (remaining_ > 0) {
        const std::size_t take = std::min<std::size_t>(remaining_, n - i);
        remaining_ -= take;
        i += take;
        if (remaining_ == 0) ends.push_back(i);
        continue;
      }
      const auto b = static_cast<unsigned char>(data[i++]);
      if (!in_header_) {
        in_header_ = true;  // the fixed header's first byte
        length_ = 0;
        shift_ = 0;
        continue;
      }
      length_ |= static_cast<std::uint64_t>(b & 0x7F) << shift_;
      shift_ += 7;
      if ((b & 0x80) == 0) {
        in_header_ = false;
        remaining_ = length_;
        if (remaining_ == 0) ends.push_back(i);
      }
    }
  }
  bool AtBoundary() const { return !in_header_ && remaining_ == 0; }

 private:
  bool in_header_ = false;
  std::uint64_t length_ = 0;
  int shift_ = 0;
  std::uint64_t remaining_ = 0;
};

}  // namespace

struct Relay::Link {
  int client = -1;
  int broker = -1;
  std::mutex mu;  // guards inject
  std::deque<std::string> inject;
  std::thread up, down;

  // Shutdown rather than close wakes pumps blocked in poll or recv with end of stream while the
  // descriptors stay valid.
  void Close() {
    ::shutdown(client, SHUT_RDWR);
    ::shutdown(broker, SHUT_RDWR);
  }
  // Descriptors are closed only after both pumps have joined, so no thread can use a number the
  // system has already handed out again.
  ~Link() {
    Close();
    if (up.joinable()) up.join();
    if (down.joinable()) down.join();
    ::close(client);
    ::close(broker);
  }
};

namespace {

// Copies `from` to `to` until either side closes. With a delay, each piece read is held until
// its release time, which never precedes the one before it (order is kept); a sender thread
// writes them out so that reading goes on meanwhile.
void Pump(int from, int to, std::chrono::milliseconds max_delay, std::uint64_t seed,
          Relay* /*owner*/, std::mutex* inject_mu, std::deque<std::string>* inject) {
  std::mt19937_64 rng(seed);
  std::uniform_int_distribution<long> pick(0, max_delay.count());
  struct Piece {
    Clock::time_point at;
    std::string bytes;
  };
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Piece> pending;
  bool done = false;
  std::thread sender;
  if (max_delay.count() > 0) {
    sender = std::thread([&] {
      std::unique_lock lock(mu);
      while (true) {
        cv.wait(lock, [&] { return done || !pending.empty(); });
        // Returns only once done is set and nothing is pending, so every queued piece is written
        // before the pump finishes.
        if (pending.empty()) return;
        const auto at = pending.front().at;
        if (Clock::now() < at) {
          cv.wait_until(lock, at);
          continue;
        }
        Piece piece = std::move(pending.front());
        pending.pop_front();
        // The lock is dropped during the write so the reader can keep queuing.
        lock.unlock();
        const bool ok = SendAll(to, piece.bytes.data(), piece.bytes.size());
        lock.lock();
        // A failed write shuts down the reading side, so the loop below stops at its next recv.
        if (!ok) {
          ::shutdown(from, SHUT_RDWR);
          return;
        }
      }
    });
  }
  Clock::time_point last = Clock::now();
  auto emit = [&](std::string bytes) {
    if (bytes.empty()) return true;
    if (max_delay.count() == 0) return SendAll(to, bytes.data(), bytes.size());
    std::lock_guard lock(mu);
    // If the last piece is due at now + 40 ms and this draw gives now + 5 ms, this piece is also
    // due at now + 40 ms. The FIFO then keeps the two in order.
    last = std::max(last, Clock::now() + std::chrono::milliseconds(pick(rng)));
    pending.push_back({last, std::move(bytes)});
    cv.notify_all();
    return true;
  };
  auto take_injected = [&] {
    std::string out;
    if (inject == nullptr) return out;
    std::lock_guard lock(*inject_mu);
    while (!inject->empty()) {
      out += inject->front();
      inject->pop_front();
    }
    return out;
  };
  PacketBoundary boundary;
  std::vector<char> buf(64 * 1024);
  while (true) {
    // Between packets, queued injections are flushed before each poll. The 50 ms timeout bounds
    // how long they wait while the broker is silent.
    if (inject != nullptr && boundary.AtBoundary()) {
      if (!emit(take_injected())) break;
    }
    pollfd p{from, POLLIN, 0};
    const int ready = ::poll(&p, 1, inject != nullptr ? 50 : 500);
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    const ssize_t r = ::recv(from, buf.data(), buf.size(), 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    const auto n = static_cast<std::size_t>(r);
    if (inject == nullptr) {
      if (!emit(std::string(buf.data(), n))) break;
      continue;
    }
    // Split what was read at packet ends, putting injected bytes after the first end.
    std::vector<std::size_t> ends;
    boundary.Feed(buf.data(), n, ends);
    std::size_t start = 0;
    bool ok = true;
    // With ends 7 and 12 in 20 read bytes, this emits bytes 0-7, the injections, bytes 7-12, the
    // injections, and then bytes 12-20 of the unfinished packet.
    for (std::size_t end : ends) {
      ok = emit(std::string(buf.data() + start, end - start)) && emit(take_injected());
      start = end;
      if (!ok) break;
    }
    if (ok) ok = emit(std::string(buf.data() + start, n - start));
    if (!ok) break;
  }
  {
    // Setting done lets the sender drain pending and exit. Joining it before the half-close makes
    // the shutdown follow every delayed byte.
    std::lock_guard lock(mu);
    done = true;
    cv.notify_all();
  }
  if (sender.joinable()) sender.join();
  ::shutdown(to, SHUT_WR);
}

// host must be a numeric IPv4 address, since inet_pton does no name lookup, and -1 reports any
// failure. TCP_NODELAY keeps Nagle's algorithm from holding back small packets.
int ConnectTo(const std::string& host, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

}  // namespace

base::Result<std::unique_ptr<Relay>> Relay::Start(RelayOptions options) {
  std::unique_ptr<Relay> relay(new Relay(std::move(options)));
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Error(fmt::format("relay socket: {}", std::strerror(errno)));
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Only loopback is bound. With listen_port 0, getsockname below reads back the port the system
  // chose.
  addr.sin_port = htons(static_cast<std::uint16_t>(relay->options_.listen_port));
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    const int err = errno;
    ::close(fd);
    return base::Error(fmt::format("relay listen: {}", std::strerror(err)));
  }
  relay->listen_fd_ = fd;
  relay->port_ = ntohs(addr.sin_port);
  Relay* raw = relay.get();
  relay->accept_ = std::thread([raw] { raw->AcceptLoop(); });
  return relay;
}

Relay::~Relay() {
  // AcceptLoop polls with a 200 ms timeout and checks stopping_, so it ends within about that
  // time.
  stopping_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  if (accept_.joinable()) accept_.join();
  ::close(listen_fd_);
  std::vector<std::shared_ptr<Link>> links;
  {
    std::lock_guard lock(mu_);
    // Links are swapped out under mu_ and closed outside it, so no lock is held while the pumps
    // join.
    links.swap(links_);
  }
  for (auto& l : links) l->Close();
  links.clear();  // joins each link's threads
}

void Relay::AcceptLoop() {
  std::uint64_t n = 0;
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    const int broker = ConnectTo(options_.upstream_host, options_.upstream_port);
    if (broker < 0) {
      ::close(client);
      continue;
    }
    const int one = 1;
    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto link = std::make_shared<Link>();
    link->client = client;
    link->broker = broker;
    ++n;
    // With options seed 1, the first connection gives 1000005 to the upstream pump and 1000006 to
    // the downstream one, so a given seed and connection order repeat.
    const std::uint64_t seed = options_.seed * 1000003 + n * 2;
    Link* l = link.get();
    // The upstream pump gets no inject queue, so it skips packet tracking.
    l->up = std::thread(Pump, client, broker, options_.max_delay, seed, this, nullptr, nullptr);
    l->down =
        std::thread(Pump, broker, client, options_.max_delay, seed + 1, this, &l->mu, &l->inject);
    connections_.fetch_add(1);
    std::lock_guard lock(mu_);
    links_.push_back(std::move(link));
  }
}

bool Relay::InjectToClient(std::string bytes) {
  std::lock_guard lock(mu_);
  if (links_.empty()) return false;
  for (auto& l : links_) {
    std::lock_guard inner(l->mu);
    l->inject.push_back(bytes);
  }
  return true;
}

void Relay::DropConnections() {
  std::vector<std::shared_ptr<Link>> links;
  {
    std::lock_guard lock(mu_);
    links.swap(links_);
  }
  // The Links are destroyed when the local vector goes out of scope, so this returns only after
  // every pump has joined.
  for (auto& l : links) l->Close();
}

// The body is a two-byte big-endian topic length, the topic and a zero MQTT v5 property length.
// The remaining length is 7 bits per byte: 200 encodes as 0xC8 0x01.
std::string EncodePublishQos0(const std::string& topic, const std::string& payload) {
  std::string body;
  body += static_cast<char>((topic.size() >> 8) & 0xFF);
  body += static_cast<char>(topic.size() & 0xFF);
  body += topic;
  body += '\0';  // property length: none
  std::string packet;
  packet += static_cast<char>(0x30);  // PUBLISH, QoS 0, no retain, no duplicate
  std::uint64_t remaining = body.size() + payload.size();
  do {
    auto b = static_cast<unsigned char>(remaining & 0x7F);
    remaining >>= 7;
    if (remaining > 0) b |= 0x80;
    packet += static_cast<char>(b);
  } while (remaining > 0);
  packet.reserve(packet.size() + body.size() + payload.size());
  packet += body;
  packet += payload;
  return packet;
}

}  // namespace oska::sim
