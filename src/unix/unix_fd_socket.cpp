// Sockets: the control socket bound within a port range, connections to
// destinations, and the spare descriptor that lets a pending connection be
// dropped when descriptors run out.
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

#include "platform.h"
#include "unix_fd_spare.h"
#include "unix_raii.h"

namespace {

constexpr char module_path[] = "src/unix/unix_fd.cpp";

// ---------------------------------------------------------------- spare descriptor

// Kept open so that, when the process runs out of descriptors, one can be
// freed to accept and drop a pending connection: otherwise a readable
// listening socket would make every pass return at once.
int spare_fd = -1;

void open_spare()
{
    if (spare_fd != -1)
        return;
    int fd = dup_no_std(open("/dev/null", O_RDONLY | O_CLOEXEC));
    int error = 0;
    if (fd != -1 && unix_set_inheritable(fd, 0, &error) != 0) {
        close(fd);
        fd = -1;
    }
    spare_fd = fd;
}

// ---------------------------------------------------------------- sockets

bool is_loopback(const sockaddr *sa)
{
    if (sa->sa_family == AF_INET) {
        const sockaddr_in *in = reinterpret_cast<const sockaddr_in *>(sa);
        return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
    }
    if (sa->sa_family == AF_INET6) {
        const sockaddr_in6 *in6 = reinterpret_cast<const sockaddr_in6 *>(sa);
        if (IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr))
            return true;
        return IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr) && in6->sin6_addr.s6_addr[12] == 127;
    }
    return false;
}

// The port a socket is bound to, or fallback when it cannot be read back.
int bound_port(int fd, int fallback)
{
    sockaddr_storage addr;
    socklen_t len = sizeof addr;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0)
        return fallback;
    if (addr.ss_family == AF_INET)
        return ntohs(reinterpret_cast<sockaddr_in *>(&addr)->sin_port);
    if (addr.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<sockaddr_in6 *>(&addr)->sin6_port);
    return fallback;
}

// The port as the resolver's service text; port is within 0..65535.
void format_port(char (&text)[10], int port)
{
    snprintf(text, sizeof text, "%u", static_cast<unsigned>(static_cast<unsigned short>(port)));
}

addrinfo resolver_request()
{
    addrinfo hints{};
    // The port is always numeric: no service database is read.
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = 0;
    return hints;
}

// A host given as an IPv4 or IPv6 address, which needs no resolver.
bool is_numeric_host(const char *host)
{
    unsigned char addr[sizeof(in6_addr)];
    return inet_pton(AF_INET, host, addr) == 1 || inet_pton(AF_INET6, host, addr) == 1;
}

// Tries to bind a socket to one local address at one port. The bound socket,
// or an empty one; on success the port and address are reported.
unique_fd bind_local_address(const char *local, int port, const char *port_text, int *assigned_port,
                             char *assigned_address)
{
    addrinfo hints = resolver_request();
    hints.ai_flags |= AI_NUMERICHOST;
    addrinfo *res = nullptr;
    int rc = getaddrinfo(local, port_text, &hints, &res);
    if (rc != 0) {
        int e = errno;
        MON_LOG("getaddrinfo(): returned %d. errno is %d  %s, %s", rc, e, gai_strerror(rc), strerror(e));
        return unique_fd();
    }
    unique_fd bound;
    for (addrinfo *ai = res; ai != nullptr && bound.get() == -1; ai = ai->ai_next) {
        char host[1025];
        char service[32];
        rc = getnameinfo(ai->ai_addr, ai->ai_addrlen, host, sizeof host, service, sizeof service,
                         NI_NUMERICHOST | NI_NUMERICSERV);
        if (rc != 0) {
            MON_LOG("WARNING: getnameinfo() returned %d: %s for interface %s", rc, gai_strerror(rc), local);
            snprintf(host, sizeof host, "%s", local);
        } else {
            MON_LOG("getnameinfo() returned port %s: and address %s for interface %s", service, host, local);
        }
        // The control socket must never be reachable from other hosts, even
        // when the host's "localhost" entry names another address.
        if (!is_loopback(ai->ai_addr)) {
            MON_LOG("address %s of interface %s is not a loopback address, skipping", host, local);
            continue;
        }
        if (ai->ai_socktype != SOCK_STREAM) {
            MON_DEBUG("DEBUG: Incorrect socket type %d, skipping... ", ai->ai_socktype);
            continue;
        }
        MON_DEBUG("DEBUG: getting socket for port %s", port_text);
        unique_fd s(socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol));
        if (s.get() == -1)
            continue;
        MON_DEBUG("DEBUG: binding socket for port %s", port_text);
        if (bind(s.get(), ai->ai_addr, ai->ai_addrlen) != 0) {
            int e = errno;
            if (e == EADDRINUSE)
                MON_LOG("bind(): port %d on interface %s already in use", port, host);
            else
                MON_LOG("bind() (%d) %s on port %d address %s", e, strerror(e), port, host);
            continue;
        }
        MON_DEBUG("DEBUG: %d OK bound socket for port %s", errno, port_text);
        *assigned_port = port == 0 ? bound_port(s.get(), port) : port;
        // The caller's field holds 1024 bytes.
        size_t n = strnlen(host, 1023);
        memcpy(assigned_address, host, n);
        assigned_address[n] = '\0';
        MON_LOG("Port found for family %d: port %d address %s", ai->ai_family, *assigned_port, assigned_address);
        bound = std::move(s);
    }
    freeaddrinfo(res);
    return bound;
}

}  // namespace

// The callback has traced the drop, within its allowance for peers that have
// not authenticated; what happens here is traced at debug level only.
void drop_pending_connection(int listen_fd)
{
    if (spare_fd != -1) {
        close(spare_fd);
        spare_fd = -1;
    }
    int s = accept(listen_fd, nullptr, nullptr);
    if (s != -1) {
        close(s);
        if (monitor_trc_debug_enabled())
            MON_DEBUG("dropped a pending connection on fd %d for lack of resources", listen_fd);
    }
    open_spare();
}

int platform_socket_init(int * /*error*/)
{
    return 0;
}

// ---------------------------------------------------------------- sockets

int platform_get_bound_socket(int min_port, int max_port, int *assigned_port, char *assigned_address, int /*asynch*/,
                              io_des *sock, int *error)
{
    sock->description = nullptr;
    sock->type = IO_DES_SSOCKET;
    sock->des.ssocket = -1;

    // The loopback addresses themselves: naming them needs no resolver, and
    // "localhost" could only lead to one of them (others are never bound).
    static const char *const local_addresses[] = {"127.0.0.1", "::1"};
    int lowest = min_port < 0 ? 0 : (min_port > 65535 ? 65535 : min_port);
    int highest = max_port < 0 ? 0 : (max_port > 65535 ? 65535 : max_port);
    // Monitors started together in one range would each try the ports their
    // predecessors took first: the search starts at a point derived from the
    // process id and wraps around, so every port is still tried once. A
    // range from 0 starts there: port 0 lets the system pick, and binds.
    int span = highest >= lowest ? highest - lowest + 1 : 0;
    int start =
        span > 0 && lowest > 0 ? static_cast<int>(static_cast<unsigned>(getpid()) % static_cast<unsigned>(span)) : 0;
    unique_fd bound;
    for (int i = 0; i < span && bound.get() == -1; i++) {
        int port = lowest + (start + i) % span;
        char port_text[10];
        format_port(port_text, port);
        MON_LOG("Trying port %s", port_text);
        for (const char *local : local_addresses) {
            bound = bind_local_address(local, port, port_text, assigned_port, assigned_address);
            if (bound.get() != -1)
                break;
        }
    }
    if (bound.get() == -1) {
        MON_LOG("could not find a free port");
        *error = EBUSY;
        return -1;
    }
    MON_LOG("assigned port number is %d", *assigned_port);
    if (listen(bound.get(), SOMAXCONN) != 0) {
        *error = errno;
        bound.reset();
        MON_LOG("listen(): error %d: %s", *error, strerror(*error));
        return -1;
    }
    int moved = dup_no_std(bound.release());
    if (moved == -1) {
        *error = errno;
        MON_LOG("dup(): %d creating control socket", *error);
        return -1;
    }
    bound.reset(moved);
    if (unix_set_inheritable(bound.get(), 0, error) != 0) {
        MON_LOG("error %d setting fd not inheritable", *error);
        return -1;
    }
    sock->des.ssocket = bound.release();
    open_spare();
    return 0;
}

namespace {

// Connects without waiting longer than CONNECT_WAIT_S for a peer that does
// not answer (the system's own wait is minutes); the socket is blocking
// again afterwards. 0, or -1 with *error set (ETIMEDOUT at the bound).
int connect_within_bound(int fd, const sockaddr *address, socklen_t length, int *error)
{
    int flags = fcntl(fd, F_GETFL);
    if (flags == -1 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) == -1) {
        *error = errno;
        return -1;
    }
    int rc = connect(fd, address, length);
    int e = rc == 0 ? 0 : errno;
    if (rc != 0 && (e == EINPROGRESS || e == EINTR)) {
        int64_t until = platform_now_ms() + CONNECT_WAIT_S * 1000;
        e = ETIMEDOUT;
        for (int64_t left = CONNECT_WAIT_S * 1000; left > 0; left = until - platform_now_ms()) {
            pollfd p{fd, POLLOUT, 0};
            int ready = poll(&p, 1, static_cast<int>(left));
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready < 0) {
                e = errno;
                break;
            }
            if (ready == 0)
                break;
            socklen_t size = sizeof e;
            if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &e, &size) != 0)
                e = errno;
            break;
        }
    }
    if (e == 0 && fcntl(fd, F_SETFL, flags) == -1)
        e = errno;
    *error = e;
    return e == 0 ? 0 : -1;
}

}  // namespace

int platform_get_connected_socket(char *hostname, int port, int /*asynch*/, io_des *des, int *error)
{
    des->description = nullptr;
    des->type = IO_DES_CSOCKET;
    des->des.csocket = -1;
    if (hostname == nullptr || port < 0 || port > 65535) {
        *error = EINVAL;
        return -1;
    }
    char port_text[10];
    format_port(port_text, port);
    addrinfo hints = resolver_request();
    if (is_numeric_host(hostname))
        hints.ai_flags |= AI_NUMERICHOST;
    addrinfo *res = nullptr;
    int rc = getaddrinfo(hostname, port_text, &hints, &res);
    if (rc != 0) {
        *error = rc == EAI_SYSTEM ? errno : 0;
        MON_LOG("Error %s (%d) from getaddrinfo", gai_strerror(rc), rc);
        return -1;
    }
    unique_fd connected;
    for (addrinfo *ai = res; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_socktype != SOCK_STREAM) {
            MON_DEBUG("DEBUG: Incorrect socket type %d, skipping... ", ai->ai_socktype);
            continue;
        }
        unique_fd s(socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol));
        if (s.get() == -1)
            continue;
        if (connect_within_bound(s.get(), ai->ai_addr, ai->ai_addrlen, error) == 0) {
            connected = std::move(s);
            break;
        }
        if (*error == ETIMEDOUT)
            MON_LOG("no answer from %s port %d within %d s", hostname, port, CONNECT_WAIT_S);
    }
    freeaddrinfo(res);
    if (connected.get() == -1)
        return -1;
    int moved = dup_no_std(connected.release());
    if (moved == -1) {
        *error = errno;
        return -1;
    }
    connected.reset(moved);
    if (unix_set_inheritable(connected.get(), 0, error) != 0)
        return -1;
    des->des.csocket = connected.release();
    return 0;
}
