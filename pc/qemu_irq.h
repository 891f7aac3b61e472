// The cards' interrupt under TCG: QEMU's proxy device (x-pci-proxy-dev)
// hands a card's INTx only to a KVM irqfd, so without KVM the runner
// drives the interrupt controller's input itself, through QEMU's qtest
// socket (`set_irq_in PATH unnamed-gpio-in PIN LEVEL`, answered "OK").
// And the QMP client that finds, while QEMU waits at -S, which QOM object
// a card's line is wired to (a wrong path aborts QEMU).  Host only.
//
// QEMU takes one qtest client, so one QtestLines object owns the socket
// and drives each input as the OR of the cards' lines wired to it (cards
// may share an input).  A card server tells its line as INTA# changes,
// before it answers the access that changed it; the proxy drops QEMU's big
// lock while it waits for that answer (mpqemu_msg_send_and_await_reply),
// so QEMU's main loop serves the qtest command meanwhile.
#ifndef PC_QEMU_IRQ_H
#define PC_QEMU_IRQ_H

#include <compare>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pc {

// One input of an interrupt controller, as qtest's set_irq_in names it:
// the controller's QOM path and its unnamed GPIO input.
struct IrqInput {
    std::string path;
    unsigned pin = 0;
    auto operator<=>(const IrqInput &) const = default;
};

class QtestLines {
public:
    // Which input a line is wired to: by its source (the card's number) and
    // the card's interrupt line register (the IRQ the BIOS routed it to);
    // nothing when it reaches no input.
    using Wiring = std::function<std::optional<IrqInput>(std::size_t source, std::uint8_t interrupt_line)>;

    QtestLines();  // a socket pair: ours, QEMU's
    ~QtestLines();
    QtestLines(const QtestLines &) = delete;
    QtestLines &operator=(const QtestLines &) = delete;

    // QEMU's options for its end (inherited, not close-on-exec).
    std::vector<std::string> qemu_arguments() const;
    void release_qemu_fd();
    int qemu_fd() const { return qemu_fd_; }

    // The wiring, once the runner knows it: every line already told is
    // driven to its input then.  Until then the lines are only kept.
    bool set_wiring(Wiring wiring);
    // A source's line: its level and its card's interrupt line register.
    // When the OR of the lines on an input changes, sends set_irq_in and
    // waits for QEMU's answer.  False when QEMU did not answer OK (it
    // refused, ended, or did not answer in time).
    bool set(std::size_t source, bool level, std::uint8_t interrupt_line);

    std::uint64_t commands() const;  // set_irq_in sent
    std::uint64_t refused() const;   // of them, answered but not OK
    bool silent() const;             // QEMU once did not answer in time: nothing sent since
    // For the report: "" when every command was answered OK, else what went
    // wrong ("; 2 of 410 commands refused", "; QEMU stopped answering").
    std::string trouble() const;

private:
    bool drive(std::size_t source);
    bool send(const IrqInput &input, bool level);
    bool answer();

    struct Line {
        bool level = false;
        std::uint8_t interrupt_line = 0;
        std::optional<IrqInput> input;  // where it is driven now
    };
    mutable std::mutex mutex_;
    int fd_ = -1, qemu_fd_ = -1;
    Wiring wiring_;
    std::map<std::size_t, Line> lines_;
    std::map<IrqInput, bool> driven_;  // each input's level as QEMU has it
    std::string read_;                 // received, not yet a whole line
    std::uint64_t commands_ = 0, refused_ = 0;
    bool gone_ = false, silent_ = false;
};

// QEMU's QMP monitor on a socket pair, for the questions the runners ask
// while QEMU waits at -S.  Each call waits at most a few seconds.
class Qmp {
public:
    Qmp();
    ~Qmp();
    Qmp(const Qmp &) = delete;
    Qmp &operator=(const Qmp &) = delete;

    std::vector<std::string> qemu_arguments() const;
    void release_qemu_fd();
    int qemu_fd() const { return qemu_fd_; }

    // The greeting and qmp_capabilities.
    bool start();
    // A command's answer line (the one with "return"); nothing on an error
    // or when QEMU did not answer.
    std::optional<std::string> execute(const std::string &command, const std::string &arguments = "");
    // qom-list: the children and properties of path, each name with its type.
    std::vector<std::pair<std::string, std::string>> qom_list(const std::string &path);
    // qom-get: the property's value as JSON text.
    std::optional<std::string> qom_get(const std::string &path, const std::string &property);

private:
    std::optional<std::string> line();
    int fd_ = -1, qemu_fd_ = -1;
    std::string read_;
};

// The i440FX PC's 8259A pair, found by type (isa-i8259) and by its
// "master" property among QEMU's devices, not by their creation order.
struct Pics {
    std::string master, slave;
};
std::optional<Pics> find_pics(Qmp &qmp, std::string &error);
// The 8259A input of an ISA interrupt line: 0 to 7 the master's, 8 to 15
// the slave's (line 2 is the cascade, no input); nothing otherwise.
std::optional<IrqInput> pic_input(const Pics &pics, std::uint8_t irq_line);

// q35's I/O APIC, the child "ioapic" of the host bridge.
std::optional<std::string> find_ioapic(Qmp &qmp, std::string &error);
// The I/O APIC input that INTA# of a card at card_device behind a
// PCIe-to-PCI bridge (at bridge_device on a root port at root_port_slot
// of bus 0) reaches on q35: the two bridges' swizzles, then ICH9's
// default routing of that slot's pins to PIRQ E..H, and PIRQ n at input
// 16 + n.
unsigned q35_bridged_card_gsi(unsigned root_port_slot, unsigned bridge_device, unsigned card_device);

}  // namespace pc

#endif
