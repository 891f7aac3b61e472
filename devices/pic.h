// The PC/AT's two 8259A programmable interrupt controllers: the master at
// ports 20h/21h serving IRQ 0-7, the slave at A0h/A1h serving IRQ 8-15, its
// INT output wired to the master's IR2.  Host only.
//
// Modelled: ICW1-ICW4 (edge or level triggering, single or cascade, ICW4
// with auto-EOI and special fully nested mode), OCW1 (mask), OCW2
// (non-specific, specific and rotating EOIs, set priority), OCW3 (read IRR
// or ISR, poll, special mask).  Not modelled: buffered mode and the 8080
// call-address mode (ICW4 bit 0 is taken as 8086 mode always).
//
// An IRR bit latches on the rising edge of its line (edge mode) and stays
// set until the line is acknowledged, even if the line falls again; in level
// mode it follows the line.  The controller asks for the processor's
// attention when an unmasked requested line has a higher priority than every
// line in service.
#ifndef DEVICES_PIC_H
#define DEVICES_PIC_H

#include <cstdint>
#include <functional>

#include "devices/io_device.h"

namespace bench {

class I8259 : public IoDevice {
public:
    explicit I8259(bool master) : master_(master) { reset(); }

    // Power-on state: nothing requested, masked or in service; the chip then
    // waits for its initialisation words.  ICW1 starts from here too; the
    // input lines keep their levels, so a line that is high must fall and
    // rise again before it is requested (the edge sense is reset).
    void reset();

    // The level of input line 0..7.
    void set_line(int line, bool level);

    // The line this controller would have serviced now, or -1 (QEMU's
    // pic_get_irq): an unmasked request above the current priority.
    int pending() const;
    bool output() const { return pending() >= 0; }

    // The interrupt acknowledge of line: its IRR bit clears (edge mode), its
    // ISR bit sets (unless auto-EOI).
    void acknowledge(int line);

    std::uint8_t vector_base() const { return base_; }
    std::uint8_t imr() const { return imr_; }
    std::uint8_t irr() const { return irr_; }
    std::uint8_t isr() const { return isr_; }
    std::uint8_t cascade() const { return icw3_; }
    bool single() const { return single_; }

    // Called whenever the INT output may have changed, with its level.
    std::function<void(bool)> on_output;

    // Ports: offset 0 is the command port (20h/A0h), 1 the data port.
    std::uint32_t io_read(std::uint16_t offset, unsigned width) override;
    void io_write(std::uint16_t offset, unsigned width, std::uint32_t value) override;

    void write_command(std::uint8_t value);
    void write_data(std::uint8_t value);
    std::uint8_t read_command();
    std::uint8_t read_data() const { return imr_; }

private:
    int priority_of(std::uint8_t mask) const;
    void update();

    std::uint8_t irr_, imr_, isr_;
    const bool master_;        // the master of a cascade (for special fully nested mode)
    std::uint8_t levels_ = 0;  // the input lines as they are now
    std::uint8_t elcr_;        // 0xFF in level mode
    std::uint8_t base_;        // ICW2: vector of line 0
    std::uint8_t icw3_;
    std::uint8_t priority_add_;  // the lowest-priority line + 1, for rotation
    int init_state_;           // 0 running, 1..3: waiting for ICW2..ICW4
    bool init4_, single_, auto_eoi_, rotate_on_aeoi_, sfnm_;
    bool read_isr_, poll_, special_mask_;
    bool last_output_ = false;  // what on_output was last told
};

// The pair as the AT wires it, initialised as a PC BIOS leaves it: ICW1 11h
// (edge, cascade, ICW4), ICW2 08h and 70h, ICW3 04h and 02h, ICW4 01h, and
// masks kBiosMasterMask and kBiosSlaveMask.
class PicPair {
public:
    static constexpr std::uint8_t kBiosMasterMask = 0xBC;  // IRQ 0, 1 and 6 open
    static constexpr std::uint8_t kBiosSlaveMask = 0xFF;   // all closed
    static constexpr int kCascadeLine = 2;

    PicPair();

    // The level of IRQ line 0..15.  A device on line 2 shares the master's
    // IR2 with the slave's output.
    void set_irq(int line, bool level);

    // The master's INT output to the processor.
    bool intr() const { return master.output(); }

    // The acknowledge cycle: the vector, with the in-service bits set (for
    // a slave line both the slave's and the master's bit 2).  With nothing
    // pending it answers the spurious vector of line 7, as the chip does;
    // so does the slave when the master latched its request and the slave's
    // line was masked before the acknowledge.
    std::uint8_t inta();
    // Whether the last acknowledge was answered with a spurious vector.
    bool last_was_spurious() const { return last_spurious_; }

    // Which IRQ line a vector number belongs to under the current bases,
    // or -1.
    int line_of_vector(std::uint8_t vector) const;

    I8259 master{true}, slave{false};

private:
    void drive_cascade();
    bool line2_ = false;  // a device's own level on IRQ 2
    bool slave_out_ = false;
    bool last_spurious_ = false;
};

}  // namespace bench

#endif
