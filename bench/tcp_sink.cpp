// A loopback TCP sink for the demo and the benchmarks: listens on
// 127.0.0.1 (port chosen by the system), prints the port as its first line,
// accepts one connection, reads it to the end, optionally stores the bytes
// in a file, and prints "bytes=N fnv1a=HEX" when the peer has closed.
#include <arpa/inet.h>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    const char *out_path = nullptr;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "-o") == 0 && i + 1 < argc) {
            out_path = argv[++i];
        } else {
            fprintf(stderr, "usage: %s [-o FILE]\n", argv[0]);
            return 2;
        }
    }
    int out = -1;
    if (out_path != nullptr && (out = open(out_path, O_WRONLY | O_CREAT | O_TRUNC, 0644)) == -1) {
        fprintf(stderr, "tcp_sink: %s: %s\n", out_path, strerror(errno));
        return 1;
    }
    int ls = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (ls == -1 || bind(ls, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(ls, 1) != 0 ||
        getsockname(ls, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
        fprintf(stderr, "tcp_sink: cannot listen: %s\n", strerror(errno));
        return 1;
    }
    printf("%d\n", ntohs(addr.sin_port));
    fflush(stdout);
    int s = accept(ls, nullptr, nullptr);
    if (s == -1) {
        fprintf(stderr, "tcp_sink: accept: %s\n", strerror(errno));
        return 1;
    }
    static char buf[1 << 16];
    uint64_t total = 0;
    uint64_t hash = 1469598103934665603ULL;
    for (;;) {
        ssize_t n = read(s, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        for (ssize_t i = 0; i < n; i++)
            hash = (hash ^ static_cast<unsigned char>(buf[i])) * 1099511628211ULL;
        total += static_cast<uint64_t>(n);
        for (ssize_t done = 0; out != -1 && done < n;) {
            ssize_t w = write(out, buf + done, static_cast<size_t>(n - done));
            if (w <= 0)
                return 1;
            done += w;
        }
    }
    printf("bytes=%" PRIu64 " fnv1a=%016" PRIx64 "\n", total, hash);
    return 0;
}
