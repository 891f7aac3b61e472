// The bench's waveform trace (--trace): a Value Change Dump that viewers and
// decoders can read, whose changes carry the times the devices made them.
// The EEPROM traffic of the driver is decoded back with sigrok.
#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "devices/asic.h"
#include "bench/bench.h"
#include "runners/sim_machine.h"
#include "bench/trace.h"
#include "driver/PCI_7E5C.h"
#include "platform/platform.h"

namespace bench {
namespace {

// --- a VCD file read back, checked as it is read ------------------------------

struct Vcd {
    struct Var {
        std::string scope;  // dotted
        std::string code;
        unsigned width = 0;
        std::size_t order = 0;  // of declaration
    };
    struct Change {
        Nanos time;
        std::uint64_t value;
    };
    std::string timescale;
    std::map<std::string, Var> vars;  // by name: "do0", "cnt1[15]"
    std::map<std::string, std::vector<Change>> changes;  // by name; the first is the $dumpvars value
    Nanos end = 0;
    std::vector<std::string> errors;

    static Vcd load(const std::string &path)
    {
        Vcd v;
        std::ifstream in(path);
        if (!in) {
            v.errors.push_back("cannot open " + path);
            return v;
        }
        std::vector<std::string> tokens;
        for (std::string t; in >> t;) tokens.push_back(t);
        v.parse(tokens);
        return v;
    }

    const std::vector<Change> &of(const std::string &name) const
    {
        static const std::vector<Change> none;
        auto it = changes.find(name);
        return it == changes.end() ? none : it->second;
    }
    std::uint64_t at(const std::string &name, Nanos t) const
    {
        std::uint64_t value = ~std::uint64_t{0};
        for (const Change &c : of(name))
            if (c.time <= t) value = c.value;
        return value;
    }
    // Times at which the wire took this value.
    std::vector<Nanos> edges(const std::string &name, std::uint64_t to) const
    {
        std::vector<Nanos> out;
        const auto &cs = of(name);
        for (std::size_t i = 1; i < cs.size(); ++i)
            if (cs[i].value == to) out.push_back(cs[i].time);
        return out;
    }
    // The changes of the value that the wires name[0] .. name[width-1]
    // make together, the first the $dumpvars value.
    std::vector<Change> bus(const std::string &name, unsigned width) const
    {
        std::map<Nanos, std::vector<std::pair<unsigned, std::uint64_t>>> by_time;
        for (unsigned k = 0; k < width; ++k)
            for (const Change &c : of(name + "[" + std::to_string(k) + "]")) by_time[c.time].push_back({k, c.value});
        std::vector<Change> out;
        std::uint64_t value = 0;
        for (const auto &[time, bits] : by_time) {
            for (const auto &[k, b] : bits) value = (value & ~(std::uint64_t{1} << k)) | (b << k);
            if (out.empty() || out.back().value != value) out.push_back({time, value});
        }
        return out;
    }
    std::uint64_t bus_at(const std::string &name, unsigned width, Nanos t) const
    {
        std::uint64_t value = ~std::uint64_t{0};
        for (const Change &c : bus(name, width))
            if (c.time <= t) value = c.value;
        return value;
    }

private:
    void parse(const std::vector<std::string> &t)
    {
        std::vector<std::string> scope;
        std::map<std::string, std::string> name_of;  // code -> name
        std::size_t i = 0;
        auto until_end = [&](std::size_t from) {
            std::vector<std::string> body;
            for (i = from; i < t.size() && t[i] != "$end"; ++i) body.push_back(t[i]);
            if (i == t.size()) errors.push_back("a command without $end");
            ++i;
            return body;
        };
        bool defined = false;
        while (i < t.size() && !defined) {
            const std::string &cmd = t[i];
            if (cmd == "$timescale") {
                auto b = until_end(i + 1);
                for (auto &s : b) timescale += s;
            } else if (cmd == "$scope") {
                auto b = until_end(i + 1);
                if (b.size() != 2 || b[0] != "module") errors.push_back("bad $scope");
                scope.push_back(b.size() > 1 ? b[1] : "?");
            } else if (cmd == "$upscope") {
                until_end(i + 1);
                if (scope.empty()) errors.push_back("$upscope at the top");
                else scope.pop_back();
            } else if (cmd == "$var") {
                auto b = until_end(i + 1);
                if ((b.size() != 4 && b.size() != 5) || b[0] != "wire") {
                    errors.push_back("bad $var");
                    continue;
                }
                std::string s;
                for (auto &p : scope) s += (s.empty() ? "" : ".") + p;
                Var var{s, b[2], static_cast<unsigned>(std::stoul(b[1])), vars.size()};
                // sigrok's VCD input takes scalars only, and a bit select
                // as a fifth item joined to the name.
                if (var.width != 1) errors.push_back("a vector, which sigrok's VCD input leaves out: " + b[3]);
                const std::string name = b.size() == 5 ? b[3] + b[4] : b[3];
                if (vars.count(name)) errors.push_back("name declared twice: " + name);
                if (name_of.count(var.code)) errors.push_back("code used twice: " + var.code);
                name_of[var.code] = name;
                vars[name] = var;
            } else if (cmd == "$enddefinitions") {
                until_end(i + 1);
                defined = true;
            } else if (cmd[0] == '$') {
                until_end(i + 1);
            } else {
                errors.push_back("text outside a command: " + cmd);
                ++i;
            }
        }
        if (!defined) errors.push_back("no $enddefinitions");
        if (!scope.empty()) errors.push_back("a $scope left open");

        bool have_time = false, dumped = false, in_dump = false;
        Nanos now = 0;
        auto record = [&](const std::string &code, std::uint64_t value) {
            auto n = name_of.find(code);
            if (n == name_of.end()) {
                errors.push_back("change of an undeclared code " + code);
                return;
            }
            if (!have_time) errors.push_back("a change before the first timestamp");
            auto &cs = changes[n->second];
            if (cs.empty() && !in_dump) errors.push_back(n->second + " has no initial value");
            cs.push_back({now, value});
        };
        for (; i < t.size(); ++i) {
            const std::string &s = t[i];
            if (s == "$dumpvars") {
                if (!have_time || now != 0 || dumped) errors.push_back("$dumpvars not at #0 or twice");
                in_dump = dumped = true;
            } else if (s == "$end") {
                in_dump = false;
            } else if (s[0] == '#') {
                Nanos next = std::stoull(s.substr(1));
                if (have_time && next <= now) errors.push_back("time goes back or stands at " + s);
                now = next;
                have_time = true;
            } else if (s[0] == 'b') {
                // sigrok's VCD input drops the rest of what it has read in
                // at a vector value.
                errors.push_back("a vector value " + s);
                if (i + 1 == t.size()) break;
                record(t[++i], std::stoull(s.substr(1), nullptr, 2));
            } else if (s[0] == '0' || s[0] == '1') {
                record(s.substr(1), s[0] == '1');
            } else {
                errors.push_back("unknown token " + s);
            }
        }
        if (!dumped) errors.push_back("no $dumpvars");
        for (const auto &[name, var] : vars)
            if (!changes.count(name)) errors.push_back(name + " is missing from $dumpvars");
        end = now;
    }
};

std::string trace_path()
{
    const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
    return ::testing::TempDir() + "bench_trace_" + info->name() + "_" + std::to_string(getpid()) + ".vcd";
}

BenchConfig with_trace(const std::string &path)
{
    BenchConfig c;
    c.trace_file = path;
    return c;
}

// The bench with its trace on, the host processor, and the driver's card
// table filled as the program would.
class TraceTest : public ::testing::Test {
protected:
    TraceTest() : path(trace_path()), bench(with_trace(path)), machine(bench)
    {
        U16 found = 0;
        PCI_INFO info{};
        _7E5C_Initial(&found, &info);
    }
    ~TraceTest() override { std::remove(path.c_str()); }

    Vcd finish()
    {
        bench.finish_trace();
        Vcd v = Vcd::load(path);
        for (const auto &e : v.errors) ADD_FAILURE() << e;
        return v;
    }

    std::string path;
    Bench bench;
    SimMachine machine;
};

TEST_F(TraceTest, IsAValueChangeDumpOfEveryBenchSignal)
{
    _7E5C_DO(0, 0x05);
    sound(2000);
    delay(2);
    nosound();
    Vcd v = finish();
    EXPECT_EQ(v.timescale, "1ns");
    struct Expected {
        const char *name, *scope;
        unsigned width;
    };
    const Expected expected[] = {
        {"do0", "bench.card.asic", 1},  {"do7", "bench.card.asic", 1},   {"di0", "bench.card.asic", 1},
        {"di7", "bench.card.asic", 1},  {"a1", "bench.card.asic", 1},    {"b2", "bench.card.asic", 1},
        {"z3", "bench.card.asic", 1},   {"cnt1[0]", "bench.card.asic", 1}, {"cnt3[15]", "bench.card.asic", 1},
        {"int0", "bench.card.asic", 1}, {"int1", "bench.card.asic", 1},  {"inta_n", "bench.card.bridge", 1},
        {"ee_cs", "bench.card.eeprom", 1}, {"ee_sk", "bench.card.eeprom", 1}, {"ee_di", "bench.card.eeprom", 1},
        {"ee_do", "bench.card.eeprom", 1}, {"irq11", "bench.pc", 1},     {"intr", "bench.pc", 1},
        {"speaker", "bench.pc", 1},
    };
    for (const Expected &e : expected) {
        ASSERT_TRUE(v.vars.count(e.name)) << e.name;
        EXPECT_EQ(v.vars[e.name].scope, e.scope) << e.name;
        EXPECT_EQ(v.vars[e.name].width, e.width) << e.name;
    }
    EXPECT_EQ(v.vars.size(), 8u + 8u + 9u + 3 * 16u + 2u + 1u + 4u + 3u);
    // A counter's bits top first, the order in which GTKWave joins them
    // into cnt1[15:0] (the other way round it shows cnt1[0:15]).
    for (unsigned k = 0; k < 16; ++k)
        EXPECT_EQ(v.vars["cnt1[" + std::to_string(k) + "]"].order + k, v.vars["cnt1[0]"].order) << k;
    // Power-up levels: outputs low, inputs high through the fixture's
    // inverters, no interrupt (INTA# high), EEPROM deselected with DO floating.
    EXPECT_EQ(v.of("do0").front().value, 0u);
    EXPECT_EQ(v.of("di0").front().value, 1u);
    EXPECT_EQ(v.of("inta_n").front().value, 1u);
    EXPECT_EQ(v.of("ee_cs").front().value, 0u);
    EXPECT_EQ(v.of("ee_do").front().value, 1u);
    EXPECT_GE(v.end, 2 * kMillisecond) << "the last timestamp is the end of the run";
}

TEST_F(TraceTest, CounterStepsCarryTheTimeOfTheEdgeThatMadeThem)
{
    _7E5C_ModeSelect(0, 0x42);
    for (int i = 0; i < 5; ++i) {
        _7E5C_DO(0, 0x00);
        delay(1);
        _7E5C_DO(0, 0x05);  // DO0 rises: A2 up, B1 down; DO2 rises: B3
        delay(1);
    }
    _7E5C_DO(0, 0x00);
    Vcd v = finish();
    auto rises = v.edges("a2", 1);
    ASSERT_EQ(rises.size(), 5u);
    const auto cnt2 = v.bus("cnt2", 16);
    ASSERT_EQ(cnt2.size(), 6u);
    for (std::size_t k = 0; k < rises.size(); ++k) {
        EXPECT_EQ(cnt2[k + 1].time, rises[k]);
        EXPECT_EQ(cnt2[k + 1].value, k + 1);
        EXPECT_EQ(v.bus_at("cnt1", 16, rises[k]), 0x10000u - (k + 1)) << "counter 1 counts down on B1 = DO0";
        EXPECT_EQ(v.at("di0", rises[k]), 0u) << "the fixture inverts";
        EXPECT_EQ(v.at("b3", rises[k]), 1u);
    }
    EXPECT_EQ(v.bus_at("cnt3", 16, v.end), 0u) << "B3 up and down with A3 low leaves counter 3 at 0";
}

INTERRUPT_HANDLER(count_and_clear_isr)
{
    _7E5C_CLR_IRQ1(0);
    outpb(0xA0, 0x20);
    outpb(0x20, 0x20);
}

TEST_F(TraceTest, InterruptRequestTravelsFromTheAsicToTheProcessor)
{
    _7E5C_Set_Int1Perd(0, 6147);
    _7E5C_ModeSelect(0, 0x82);
    Nanos timers_started = bench.now() - kIoCycle;  // the mode write
    _7E5C_Set_INT_Control(0, 0, 1);
    setvect(0x73, INTERRUPT_VECTOR(count_and_clear_isr));
    delay(7);  // one request while line 11 is masked: INTR stays low
    outpb(0x21, inpb(0x21) & 0xFB);
    outpb(0xA1, inpb(0xA1) & 0xF7);
    delay(10);
    outpb(0xA1, inpb(0xA1) | 0x08);
    setvect(0x73, nullptr);
    Vcd v = finish();

    // 6147 ticks of 24 MHz / 19, rounded up to the nanosecond.
    const Nanos period = (6147ull * 19000 + 23) / 24;
    auto requests = v.edges("int1", 1);
    ASSERT_GE(requests.size(), 3u);
    EXPECT_EQ(requests[0], timers_started + period);
    for (Nanos t : requests) {
        EXPECT_EQ(v.at("inta_n", t), 0u) << "INTA# goes low with the request, t=" << t;
        EXPECT_EQ(v.at("irq11", t), 1u) << t;
    }
    EXPECT_EQ(v.at("intr", requests[0]), 0u) << "the line is still masked";
    // INTR: once for the request latched while masked, as the line opens,
    // then with each request; high until the acknowledge has handed the
    // vector over.
    auto raised = v.edges("intr", 1), acknowledged = v.edges("intr", 0);
    ASSERT_EQ(raised.size(), requests.size());
    ASSERT_EQ(acknowledged.size(), requests.size());
    EXPECT_GT(raised[0], requests[0] + kMillisecond);
    EXPECT_GT(acknowledged[0], raised[0]);
    for (std::size_t k = 1; k < raised.size(); ++k) {
        EXPECT_EQ(raised[k], requests[k]);
        EXPECT_EQ(acknowledged[k], raised[k] + kInterruptAcknowledge);
    }
    for (Nanos t : v.edges("int1", 0)) EXPECT_EQ(v.at("inta_n", t), 1u) << "clearing the request releases INTA#";
}

TEST_F(TraceTest, SpeakerShowsTheTimersSquareWave)
{
    delay(1);
    sound(2000);  // divisor 596: 2002 Hz
    delay(20);
    nosound();
    delay(1);
    Vcd v = finish();
    auto rises = v.edges("speaker", 1), falls = v.edges("speaker", 0);
    ASSERT_GE(rises.size(), 39u);
    ASSERT_LE(rises.size(), 41u);
    // The first period starts with the tone (port 61h), not with the
    // timer's count, and the last is cut by nosound; those between are the
    // timer's: 596 ticks, half high.
    const double tick = 1e9 / 1193182.0;
    for (std::size_t k = 2; k < rises.size(); ++k)
        EXPECT_NEAR(static_cast<double>(rises[k] - rises[k - 1]), 596 * tick, 1.0);
    for (std::size_t k = 1; k + 1 < falls.size() && k + 1 < rises.size(); ++k)
        EXPECT_NEAR(static_cast<double>(falls[k] - rises[k]), 298 * tick, 1.0) << "half high, half low";
    EXPECT_EQ(v.at("speaker", 0), 0u);
    EXPECT_EQ(v.at("speaker", v.end), 0u) << "silent after nosound";
    ASSERT_EQ(bench.tones().size(), 1u);
    EXPECT_EQ(rises.front(), bench.tones()[0].start) << "the wave starts with the tone";
}

// --- the EEPROM traffic decoded by sigrok -------------------------------------

std::vector<std::string> run_command(const std::string &command)
{
    std::vector<std::string> lines;
    FILE *p = popen(command.c_str(), "r");
    if (p == nullptr) return lines;
    std::string line;
    for (int c; (c = std::fgetc(p)) != EOF;) {
        if (c == '\n') {
            lines.push_back(line);
            line.clear();
        } else {
            line += static_cast<char>(c);
        }
    }
    if (!line.empty()) lines.push_back(line);
    pclose(p);
    return lines;
}

TEST_F(TraceTest, EepromWriteAndReadBackDecodeInSigrok)
{
    ASSERT_EQ(_PLX_Write_Eeprom(0, 0x0A, 0xBEEF), 1u);  // word 5
    U16 word = 0;
    _PLX_Read_Eeprom(0, 0x0B, &word);  // the same word
    EXPECT_EQ(word, 0xBEEF);
    _PLX_Read_Eeprom(0, 0x80, &word);  // word 0: the device id
    EXPECT_EQ(word, 0x9050);
    Vcd v = finish();
    ASSERT_TRUE(v.errors.empty());

    std::string command = "sigrok-cli -i '" + path +
                          "' -I vcd -P microwire:cs=ee_cs:sk=ee_sk:si=ee_di:so=ee_do,eeprom93xx:addresssize=6"
                          " -A eeprom93xx,microwire=status 2>&1";
    std::vector<std::string> out = run_command(command);
    ASSERT_FALSE(out.empty()) << "sigrok-cli printed nothing (is it installed?): " << command;
    const std::vector<std::string> expected = {
        "eeprom93xx-1: Write enable",                                   // _PLX_Write_Eeprom: EWEN,
        "eeprom93xx-1: Write word", "eeprom93xx-1: Address: 0x0005", "eeprom93xx-1: Data: 0xbeef",  // WRITE,
        "microwire-1: Busy",        "microwire-1: Ready",           // the programming cycle,
        "eeprom93xx-1: Read word",  "eeprom93xx-1: Address: 0x0005", "eeprom93xx-1: Data: 0xbeef",  // read-back,
        "eeprom93xx-1: Write disable",                                  // EWDS
        "eeprom93xx-1: Read word",  "eeprom93xx-1: Address: 0x0005", "eeprom93xx-1: Data: 0xbeef",
        "eeprom93xx-1: Read word",  "eeprom93xx-1: Address: 0x0000", "eeprom93xx-1: Data: 0x9050",
    };
    EXPECT_EQ(out, expected) << command;
}

TEST(TraceFile, ThatCannotBeWrittenStopsTheBenchBeingBuilt)
{
    EXPECT_THROW({ Bench b(with_trace("/nonexistent-directory/trace.vcd")); }, std::runtime_error);
}

}  // namespace
}  // namespace bench
