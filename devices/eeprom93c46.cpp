#include "devices/eeprom93c46.h"

namespace bench {

namespace {
constexpr int kCommandBits = 8;  // two opcode bits and six address bits
constexpr int kDataBits = 16;
constexpr unsigned kAddressMask = Eeprom93c46::kWords - 1;
constexpr unsigned kOpcodeShift = 6;
// The two opcode bits after the start bit.
enum Opcode : unsigned {
    kOpExtended = 0b00,  // the address's top two bits name the command
    kOpWrite = 0b01,
    kOpRead = 0b10,
    kOpErase = 0b11,
};
constexpr unsigned kExtendedShift = 4;
// The extended commands, by the address's top two bits.
enum Extended : unsigned {
    kEwds = 0b00,  // erase/write disable
    kWral = 0b01,  // write all
    kEral = 0b10,  // erase all
    kEwen = 0b11,  // erase/write enable
};
}  // namespace

Eeprom93c46::Eeprom93c46(const Clock &clock, const Image &image, Faults faults)
    : clock_(clock), faults_(faults), mem_(image)
{
    if (!present()) mem_.fill(0xFFFF);
}

void Eeprom93c46::reset()
{
    cs_ = sk_ = false;
    phase_ = Phase::Standby;
    out_ = Out::Floating;
    write_enabled_ = false;
    programming_ = false;
    op_ = Op::None;
    power_cut_ = false;
    cycles_ = 0;
    timer_.set(next_event());
}

void Eeprom93c46::carry_state_from(const Eeprom93c46 &before)
{
    mem_ = before.mem_;
    cs_ = before.cs_;
    sk_ = before.sk_;
    phase_ = before.phase_;
    out_ = before.out_;
    dout_ = before.dout_;
    shift_ = before.shift_;
    nbits_ = before.nbits_;
    addr_ = before.addr_;
    read_bit_ = before.read_bit_;
    op_ = before.op_;
    data_ = before.data_;
    write_enabled_ = before.write_enabled_;
    programming_ = before.programming_;
    program_end_ = before.program_end_;
    program_op_ = before.program_op_;
    program_addr_ = before.program_addr_;
    program_data_ = before.program_data_;
    cycles_ = before.cycles_;
    power_cut_ = before.power_cut_;
    timer_.set(next_event());
}

void Eeprom93c46::set_pins(bool cs, bool sk, bool di)
{
    if (!present() || power_cut_) return;
    if (cs && !cs_) {
        // A new command begins; a cycle under way shows its status.
        phase_ = Phase::WaitStart;
        out_ = programming_ ? Out::Status : Out::Floating;
        nbits_ = 0;
        shift_ = 0;
        op_ = Op::None;
    } else if (!cs && cs_) {
        if (phase_ == Phase::WaitCsLow && op_ != Op::None && !programming_) start_programming();
        phase_ = Phase::Standby;
        out_ = Out::Floating;
        op_ = Op::None;
    }
    cs_ = cs;
    if (cs_ && sk && !sk_) clock_in(di);
    sk_ = sk;
}

void Eeprom93c46::clock_in(bool di)
{
    if (programming_) return;  // busy: deaf to everything
    switch (phase_) {
    case Phase::WaitStart:
        if (di) {
            phase_ = Phase::Command;
            out_ = Out::Floating;
            shift_ = 0;
            nbits_ = 0;
        }
        break;
    case Phase::Command:
        shift_ = (shift_ << 1) | (di ? 1u : 0u);
        if (++nbits_ == kCommandBits) decode();
        break;
    case Phase::ReadOut:
        if (read_bit_ == 0) {
            addr_ = (addr_ + 1) & kAddressMask;
            read_bit_ = kDataBits;
        }
        --read_bit_;
        dout_ = ((mem_[addr_] >> read_bit_) & 1u) != 0;
        break;
    case Phase::WriteData:
        data_ = static_cast<std::uint16_t>((data_ << 1) | (di ? 1u : 0u));
        if (++nbits_ == kDataBits) phase_ = Phase::WaitCsLow;
        break;
    default:  // Standby, WaitCsLow, Done: further clocks do nothing
        break;
    }
}

void Eeprom93c46::decode()
{
    const unsigned opcode = shift_ >> kOpcodeShift;
    addr_ = shift_ & kAddressMask;
    nbits_ = 0;
    data_ = 0;
    switch (opcode) {
    case kOpRead:  // the dummy 0 first
        phase_ = Phase::ReadOut;
        out_ = Out::Data;
        dout_ = false;
        read_bit_ = kDataBits;
        break;
    case kOpWrite:
        op_ = Op::Write;
        phase_ = Phase::WriteData;
        break;
    case kOpErase:
        op_ = Op::Erase;
        phase_ = Phase::WaitCsLow;
        break;
    default:  // kOpExtended
        switch (addr_ >> kExtendedShift) {
        case kEwen:
            if (!faults_.write_protect) write_enabled_ = true;
            phase_ = Phase::Done;
            break;
        case kEwds:
            write_enabled_ = false;
            phase_ = Phase::Done;
            break;
        case kEral:
            op_ = Op::EraseAll;
            phase_ = Phase::WaitCsLow;
            break;
        default:  // kWral
            op_ = Op::WriteAll;
            phase_ = Phase::WriteData;
            break;
        }
        break;
    }
}

void Eeprom93c46::start_programming()
{
    if (!write_enabled_) return;
    if (faults_.power_cut_after && cycles_ >= *faults_.power_cut_after) {
        power_cut_ = true;  // the cycle never starts: the word keeps what it held
        return;
    }
    ++cycles_;
    programming_ = true;
    program_end_ = clock_.now + kProgramTime;
    program_op_ = op_;
    program_addr_ = addr_;
    program_data_ = data_;
    timer_.set(next_event());
}

void Eeprom93c46::finish_programming()
{
    switch (program_op_) {
    case Op::Write: mem_[program_addr_] = program_data_; break;
    case Op::Erase: mem_[program_addr_] = 0xFFFF; break;
    case Op::EraseAll: mem_.fill(0xFFFF); break;
    case Op::WriteAll: mem_.fill(program_data_); break;
    case Op::None: break;
    }
    programming_ = false;
}

std::optional<Nanos> Eeprom93c46::next_event() const
{
    if (programming_ && !faults_.stuck_busy) return program_end_;
    return std::nullopt;
}

void Eeprom93c46::run_until(Nanos t)
{
    if (programming_ && !faults_.stuck_busy && t >= program_end_) finish_programming();
    timer_.set(next_event());
}

bool Eeprom93c46::data_out() const
{
    if (faults_.absent_low) return false;
    if (faults_.absent || !cs_) return true;
    switch (out_) {
    case Out::Status: return !programming_;
    case Out::Data: return dout_;
    case Out::Floating: break;
    }
    return true;
}

}  // namespace bench
