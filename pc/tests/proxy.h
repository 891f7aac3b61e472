// QEMU's proxy side of a card server for the rows that play it over the
// card server's socket (pc_report_tests).  Host only.
#ifndef PC_TESTS_PROXY_H
#define PC_TESTS_PROXY_H

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <cstdint>
#include <cstring>

#include "pc/card_server.h"

// QEMU's side of a card server, as its proxy device speaks it: the
// configuration cycles that assign the ASIC block, then accesses by
// absolute port address.  The layouts are QEMU's mpqemu messages on x86-64.
class Proxy {
public:
    explicit Proxy(pc::CardServer &server) : fd_(server.qemu_fd()) {}
    void config_write(std::uint32_t offset, std::uint32_t value, int len)
    {
        struct {
            std::int32_t cmd;
            std::uint32_t pad;
            std::uint64_t size;
            std::uint32_t addr, val;
            std::int32_t len;
        } m{kConfigWrite, 0, 12, offset, value, len};
        send_and_answer(&m, 16 + 12);
    }
    std::uint64_t port(bool write, std::uint64_t addr, std::uint64_t value, std::uint32_t size)
    {
        struct {
            std::int32_t cmd;
            std::uint32_t pad;
            std::uint64_t size;
            std::uint64_t addr, val;
            std::uint32_t width;
            std::uint8_t memory, pad2[3];
        } m{write ? kBarWrite : kBarRead, 0, 24, addr, value, size, 0, {}};
        return send_and_answer(&m, sizeof m);
    }

    // The device reset QEMU sends at its own reset and VFIO's open and close
    // bring about in a Linux guest.
    void reset()
    {
        struct {
            std::int32_t cmd;
            std::uint32_t pad;
            std::uint64_t size;
        } m{kDeviceReset, 0, 0};
        send_and_answer(&m, sizeof m);
    }

private:
    static constexpr std::int32_t kConfigWrite = 2, kBarWrite = 4, kBarRead = 5, kDeviceReset = 7;
    std::uint64_t send_and_answer(const void *m, std::size_t n)
    {
        EXPECT_EQ(::send(fd_, m, n, MSG_NOSIGNAL), static_cast<ssize_t>(n));
        unsigned char answer[24] = {};
        std::size_t got = 0;
        while (got < sizeof answer) {
            ssize_t r = ::recv(fd_, answer + got, sizeof answer - got, 0);
            if (r <= 0) break;
            got += static_cast<std::size_t>(r);
        }
        EXPECT_EQ(got, sizeof answer);
        std::uint64_t value = 0;
        std::memcpy(&value, answer + 16, sizeof value);
        return value;
    }
    int fd_;
};

#endif
