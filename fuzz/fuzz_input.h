// The fuzzer's bytes, as one whole run of the production test reads them:
// a fixed header that builds the bench (cards, faults, keyboard), then a
// stream of answers that the hostile machine takes from as the program asks
// the hardware.  Bytes past the end read 0, and 0 means "as the bench says",
// so an empty input is a good card with its fixture.  The layout is in
// fuzz/README.md.  Host only.
#ifndef FUZZ_FUZZ_INPUT_H
#define FUZZ_FUZZ_INPUT_H

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "bench/bench.h"

namespace fuzz {

// Header bytes.  Most values of a byte mean "no fault", and the faults that
// make a run long (interrupt storms, a late key, a BIOS that finds a device
// at every index) take rare values: a storm run costs a hundred ordinary
// ones, and the fuzzer should spend its time on the program's paths.
constexpr std::size_t kMachineByte = 0;    // bit 0 no PCI BIOS, bit 1 key early, bits 2-3 cards
constexpr std::size_t kKeyByte = 1;        // the poll that finds the key
constexpr std::size_t kFirstCardByte = 2;  // one byte for each of up to four cards
constexpr std::size_t kCardCountByte = 6;  // bits 0-3: 1 to 12 cards in the close layout (0: the
                                           // machine byte's count)
constexpr std::size_t kPcByte = 7;         // bits 0-1 foreign boards, 2 behind a PCI-to-PCI bridge,
                                           // 3 the BIOS assigns every block, 4-5 the boards' block
                                           // size, 6 the boards before the cards
constexpr std::size_t kFaultCardByte = 8;  // bit 7: the faults on card (bits 0-3) mod the count;
                                           // bit 6: the fixture on card (bits 4-5) mod the count
constexpr std::size_t kProgramByte = 9;    // bit 7: run EE7E5C instead, bits 0-1 the command
                                           // (dump, read, write, status), bits 2-5 card=N (12-15:
                                           // a bad request), bit 6 no card= word
constexpr std::size_t kWordByte = 10;      // EE7E5C's WORD (64 up: a bad request)
constexpr std::size_t kValueByte = 11;     // EE7E5C's VALUE, two bytes, lowest first
// The faults: one byte for each row of bench::fault_table(), row i at
// kFirstFaultByte + i, in the table's order (which is fixed: new rows go at
// its end, and so take the next byte).  Room for kFaultRows rows.
constexpr std::size_t kFirstFaultByte = 13;
constexpr std::size_t kFaultRows = 32;
constexpr std::size_t kHeaderSize = kFirstFaultByte + kFaultRows;

// The header byte of the fault row with this name (as --fault names it);
// kHeaderSize for a name that is no row.
std::size_t fault_byte(std::string_view name);

// A flag row's fault is on when bit 0 of its byte is set, except for the
// faults that make a run long: on only when the byte is kLongRunOn.
constexpr std::string_view kLongRunFaults[] = {"int-storm", "bios-garbage-search"};
constexpr std::uint8_t kLongRunOn = 0xA5;

// The key becomes waiting at poll 1 + (key byte & 1Fh), or, for a key byte
// from E0h up, at poll 1 + (key byte & 1Fh) * 32: at poll kMaxKeyPoll at the
// latest, so the closing pattern always ends.
constexpr unsigned kMaxKeyPoll = 1 + 31 * 32;

// A rate or count row's byte, when below the size of the row's list, is an
// index into it; index 0 and every other value: no such fault.

// INT1 rates of the int-rate fault: the accepted window and its edges, and
// a few storms.
constexpr double kInt1Rates[32] = {
    0,     0.5,   1,     10,    100,  150,  190,  200,  202,  202.5, 203,
    203.5, 204,   205,   206,   207,  207.5, 208, 208.5, 209,  210,   215,
    250,   300,   410,   500,   1000, 2000, 3000, 5000,  20000, 80000};

// Rates of another device pulsing the card's interrupt line.
constexpr double kSharedLineRates[8] = {0, 0.5, 10, 100, 205, 1000, 5000, 20000};

// After how many configuration calls the BIOS's fail.
constexpr unsigned kConfigFailAfter[4] = {0, 2, 4, 7};

// Lists for rate and count rows the fuzzer has no list of its own for.
constexpr double kAnyRates[5] = {0, 1, 100, 1000, 20000};
constexpr unsigned kAnyCounts[5] = {0, 1, 2, 4, 8};

// The rows with lists of their own, by name.
struct RateList {
    std::string_view fault;
    std::span<const double> values;
};
struct CountList {
    std::string_view fault;
    std::span<const unsigned> values;
};
constexpr RateList kRateLists[] = {{"int-rate", kInt1Rates}, {"shared-line", kSharedLineRates}};
constexpr CountList kCountLists[] = {{"bios-config-fail-after", kConfigFailAfter}};

class FuzzInput {
public:
    FuzzInput(const std::uint8_t *data, std::size_t size) : data_(data), size_(size), pos_(kHeaderSize) {}

    std::uint8_t header(std::size_t i) const { return i < size_ ? data_[i] : 0; }

    // The next byte of the answer stream; 0 once it is used up.
    std::uint8_t next() { return pos_ < size_ ? data_[pos_++] : 0; }

    // The next n bytes (1 to 4), lowest byte first.
    std::uint32_t next_bytes(unsigned n)
    {
        std::uint32_t v = 0;
        for (unsigned i = 0; i < n; ++i) v |= std::uint32_t{next()} << (8 * i);
        return v;
    }

    bool used_up() const { return pos_ >= size_; }

private:
    const std::uint8_t *data_;
    std::size_t size_;
    std::size_t pos_;
};

// The bench the header describes.
struct RunSetup {
    bench::BenchConfig config;
    unsigned key_poll = 1;  // the poll that finds the key (when not early)
    bool key_early = false;
    // Run the EEPROM utility with this request instead of the production
    // test (empty: the production test).
    std::string ee_request;
};

RunSetup setup_from_header(const FuzzInput &in);

}  // namespace fuzz

#endif
