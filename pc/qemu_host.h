// What the runners that boot QEMU with the card servers (pcrun, linuxrun)
// do the same way on the host: the options they share (rows of the
// runners' session, runners/session.h), the accelerator, QEMU's process,
// the cards' servers and the run's directory.  Host only.
#ifndef PC_QEMU_HOST_H
#define PC_QEMU_HOST_H

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pc/card_server.h"
#include "runners/session.h"

namespace pc {

// The accelerator asked for: auto picks one (each runner says how).
enum class Accel { Auto, Kvm, Tcg };

// Rows of the bench's options (passed on to the bench's parser): --fault
// NAME, --key-early, --key-at-ms N.
bench::RunnerOption fault_option();
bench::RunnerOption key_early_option();
bench::RunnerOption key_at_ms_option();
// --key-after-text T: the key once the program has printed T.
bench::RunnerOption key_after_text_option(std::optional<std::string> &text);
// --time-limit S: seconds of wall clock, 0 to 3600.
bench::RunnerOption time_limit_option(double &seconds);
// --accel kvm|tcg|auto, with the runner's help lines; --no-kvm.
bench::RunnerOption accel_option(Accel &accel, std::string_view help);
bench::RunnerOption no_kvm_option(Accel &accel);
// --qemu PATH.
bench::RunnerOption qemu_option(std::string &path);

std::optional<std::vector<unsigned char>> read_file(const std::string &path);

bool kvm_usable();

// Starts QEMU (args[0], looked up in PATH) with its stdout and stderr in
// the file log and /dev/null as its stdin; -1 when it could not fork.  A
// QEMU that cannot be run exits with 127, its log saying why.
pid_t start_qemu(std::vector<std::string> args, const std::string &log);

// One server for each card, started: the cards where their slots say and
// the fixture where the bench puts it (plan_cards); the faults as on the
// bench, a card's own, else the configuration's on the card with the
// fixture.
struct CardServers {
    CardPlan plan;
    std::vector<std::unique_ptr<CardServer>> servers;
};
CardServers start_card_servers(const bench::BenchConfig &config);

// The run's directory: --keep DIR (kept), or a new one under /tmp, removed
// at the end with the files named.
struct TempDir {
    std::string path;
    bool keep = false;
    std::vector<std::string> files;
    ~TempDir();
};

}  // namespace pc

#endif
