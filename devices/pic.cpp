#include "devices/pic.h"

namespace bench {

namespace {
// Command-port bytes: ICW1 and OCW3 by their marker bits, OCW2 by its top
// three bits.
constexpr std::uint8_t kIcw1 = 0x10;
constexpr std::uint8_t kIcw1Icw4 = 0x01;    // an ICW4 follows
constexpr std::uint8_t kIcw1Single = 0x02;  // no cascade: no ICW3
constexpr std::uint8_t kIcw1Level = 0x08;   // level-triggered inputs
constexpr std::uint8_t kOcw3 = 0x08;
constexpr std::uint8_t kOcw3Poll = 0x04;
constexpr std::uint8_t kOcw3ReadRegister = 0x02;  // with bit 0: ISR (1) or IRR (0)
constexpr std::uint8_t kOcw3ReadIsr = 0x01;
constexpr std::uint8_t kOcw3SetSpecialMask = 0x40;  // with bit 5: on (1) or off (0)
constexpr std::uint8_t kOcw3SpecialMask = 0x20;
constexpr unsigned kOcw2Shift = 5;
enum Ocw2 : unsigned {
    kRotateAeoiClear = 0,
    kNonSpecificEoi = 1,
    kNoOperation = 2,
    kSpecificEoi = 3,
    kRotateAeoiSet = 4,
    kRotateNonSpecificEoi = 5,
    kSetPriority = 6,
    kRotateSpecificEoi = 7,
};
constexpr std::uint8_t kOcw2Level = 0x07;  // the line of a specific command
// ICW4.
constexpr std::uint8_t kIcw4AutoEoi = 0x02;
constexpr std::uint8_t kIcw4Sfnm = 0x10;  // special fully nested mode
constexpr std::uint8_t kIcw2VectorMask = 0xF8;
// A poll's answer: an interrupt is pending, and its line.
constexpr std::uint8_t kPollPending = 0x80;
}  // namespace

void I8259::reset()
{
    irr_ = imr_ = isr_ = 0;
    elcr_ = 0;
    base_ = 0;
    icw3_ = 0;
    priority_add_ = 0;
    init_state_ = 0;
    init4_ = single_ = auto_eoi_ = rotate_on_aeoi_ = sfnm_ = false;
    read_isr_ = poll_ = special_mask_ = false;
}

// Priority 0 is the highest; the line of priority p is (p + priority_add_) & 7.
// 8 means "none in mask".
int I8259::priority_of(std::uint8_t mask) const
{
    if (mask == 0) return 8;
    int p = 0;
    while ((mask & (1u << ((p + priority_add_) & 7))) == 0) ++p;
    return p;
}

int I8259::pending() const
{
    int want = priority_of(static_cast<std::uint8_t>(irr_ & ~imr_));
    if (want == 8) return -1;
    std::uint8_t busy = isr_;
    if (special_mask_) busy &= static_cast<std::uint8_t>(~imr_);
    // In special fully nested mode the master lets a higher slave line
    // through while the cascade line is in service.
    if (sfnm_ && master_ && !single_) busy &= static_cast<std::uint8_t>(~icw3_);
    if (want < priority_of(busy)) return (want + priority_add_) & 7;
    return -1;
}

void I8259::update()
{
    bool out = output();
    if (out != last_output_) {
        last_output_ = out;
        if (on_output) on_output(out);
    }
}

void I8259::set_line(int line, bool level)
{
    std::uint8_t bit = static_cast<std::uint8_t>(1u << (line & 7));
    bool was = (levels_ & bit) != 0;
    if (level) {
        levels_ |= bit;
        if ((elcr_ & bit) || !was) irr_ |= bit;  // rising edge, or level mode
    } else {
        levels_ &= static_cast<std::uint8_t>(~bit);
        if (elcr_ & bit) irr_ &= static_cast<std::uint8_t>(~bit);
    }
    update();
}

void I8259::acknowledge(int line)
{
    std::uint8_t bit = static_cast<std::uint8_t>(1u << (line & 7));
    if (auto_eoi_) {
        if (rotate_on_aeoi_) priority_add_ = static_cast<std::uint8_t>((line + 1) & 7);
    } else {
        isr_ |= bit;
    }
    if (!(elcr_ & bit)) irr_ &= static_cast<std::uint8_t>(~bit);
    update();
}

void I8259::write_command(std::uint8_t v)
{
    if (v & kIcw1) {
        reset();
        init_state_ = 1;
        init4_ = (v & kIcw1Icw4) != 0;
        single_ = (v & kIcw1Single) != 0;
        elcr_ = (v & kIcw1Level) ? 0xFF : 0x00;
        irr_ = static_cast<std::uint8_t>(levels_ & elcr_);  // level mode sees the lines at once
        update();
        return;
    }
    if (v & kOcw3) {
        if (v & kOcw3Poll) poll_ = true;
        if (v & kOcw3ReadRegister) read_isr_ = (v & kOcw3ReadIsr) != 0;
        if (v & kOcw3SetSpecialMask) special_mask_ = (v & kOcw3SpecialMask) != 0;
        update();
        return;
    }
    // OCW2
    const unsigned cmd = v >> kOcw2Shift;
    switch (cmd) {
    case kRotateAeoiClear:
    case kRotateAeoiSet:
        rotate_on_aeoi_ = cmd == kRotateAeoiSet;
        break;
    case kNonSpecificEoi:
    case kRotateNonSpecificEoi: {
        int p = priority_of(isr_);
        if (p != 8) {
            int line = (p + priority_add_) & 7;
            isr_ &= static_cast<std::uint8_t>(~(1u << line));
            if (cmd == kRotateNonSpecificEoi) priority_add_ = static_cast<std::uint8_t>((line + 1) & 7);
        }
        break;
    }
    case kSpecificEoi:
        isr_ &= static_cast<std::uint8_t>(~(1u << (v & kOcw2Level)));
        break;
    case kSetPriority:  // line v & 7 becomes the lowest
        priority_add_ = static_cast<std::uint8_t>((v + 1) & 7);
        break;
    case kRotateSpecificEoi:
        isr_ &= static_cast<std::uint8_t>(~(1u << (v & kOcw2Level)));
        priority_add_ = static_cast<std::uint8_t>(((v & kOcw2Level) + 1) & 7);
        break;
    default:  // kNoOperation
        break;
    }
    update();
}

void I8259::write_data(std::uint8_t v)
{
    switch (init_state_) {
    case 1:  // ICW2
        base_ = static_cast<std::uint8_t>(v & kIcw2VectorMask);
        init_state_ = single_ ? (init4_ ? 3 : 0) : 2;
        break;
    case 2:  // ICW3
        icw3_ = v;
        init_state_ = init4_ ? 3 : 0;
        break;
    case 3:  // ICW4
        auto_eoi_ = (v & kIcw4AutoEoi) != 0;
        sfnm_ = (v & kIcw4Sfnm) != 0;
        init_state_ = 0;
        break;
    default:  // OCW1
        imr_ = v;
        update();
        break;
    }
}

std::uint8_t I8259::read_command()
{
    if (poll_) {
        poll_ = false;
        int line = pending();
        if (line < 0) return 0;
        acknowledge(line);
        return static_cast<std::uint8_t>(kPollPending | line);
    }
    return read_isr_ ? isr_ : irr_;
}

std::uint32_t I8259::io_read(std::uint16_t offset, unsigned)
{
    return (offset & 1) ? read_data() : read_command();
}

void I8259::io_write(std::uint16_t offset, unsigned, std::uint32_t value)
{
    auto v = static_cast<std::uint8_t>(value);
    if (offset & 1)
        write_data(v);
    else
        write_command(v);
}

// ---------------------------------------------------------------------------

PicPair::PicPair()
{
    slave.on_output = [this](bool level) {
        slave_out_ = level;
        drive_cascade();
    };
    // What the BIOS's POST writes.
    master.write_command(0x11);
    master.write_data(0x08);
    master.write_data(1u << kCascadeLine);
    master.write_data(0x01);
    slave.write_command(0x11);
    slave.write_data(0x70);
    slave.write_data(kCascadeLine);
    slave.write_data(0x01);
    master.write_data(kBiosMasterMask);
    slave.write_data(kBiosSlaveMask);
}

void PicPair::drive_cascade() { master.set_line(kCascadeLine, slave_out_ || line2_); }

void PicPair::set_irq(int line, bool level)
{
    if (line < 0 || line > 15) return;
    if (line >= 8) {
        slave.set_line(line - 8, level);
    } else if (line == kCascadeLine) {
        line2_ = level;
        drive_cascade();
    } else {
        master.set_line(line, level);
    }
}

std::uint8_t PicPair::inta()
{
    int line = master.pending();
    last_spurious_ = line < 0;
    if (line < 0) return static_cast<std::uint8_t>(master.vector_base() + 7);  // spurious
    std::uint8_t vector;
    bool cascaded = !master.single() && (master.cascade() & (1u << line));
    int sline = cascaded ? slave.pending() : -1;
    if (sline >= 0) {
        slave.acknowledge(sline);
        vector = static_cast<std::uint8_t>(slave.vector_base() + sline);
    } else if (cascaded && !line2_) {
        // The slave's request went away (masked) after the master latched
        // it: the slave answers with its spurious line 7.
        vector = static_cast<std::uint8_t>(slave.vector_base() + 7);
        last_spurious_ = true;
    } else {
        // A device on the master's own line 2 answers with the master's vector.
        vector = static_cast<std::uint8_t>(master.vector_base() + line);
    }
    master.acknowledge(line);
    return vector;
}

int PicPair::line_of_vector(std::uint8_t vector) const
{
    if ((vector & 0xF8) == master.vector_base()) return vector & 7;
    if ((vector & 0xF8) == slave.vector_base()) return 8 + (vector & 7);
    return -1;
}

}  // namespace bench
