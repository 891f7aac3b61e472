// test7e5c: the production test program on this PC's own cards, through
// the Linux kernel (linux_machine.h): configuration space from sysfs, the
// cards bound to vfio-pci (vfio-bind).  Standard output carries exactly the
// program's report; the machine's own lines (a card left alone, a refused
// port, no speaker) go to stderr under the program's name.  The exit status
// is the program's.
#include <cstdio>
#include <string>

#include "platform/host/runner_session.h"
#include "platform/linux/exit_safety.h"
#include "platform/linux/linux_machine.h"
#include "platform/linux/station_record.h"
#include "platform/host/record_options.h"

int test7e5c_main();  // the program's main, renamed in the host build

int main(int argc, char **argv)
{
    record::RunFile run_record;
    linuxpc::StationRecord station_record(run_record, "TEST7E5C", "test7e5c");
    host::RunnerSession session({
        .name = "test7e5c",
        .synopsis = "[--record FILE] [--station NAME]",
        .summary = "Runs the PCI-7E5C production test on this PC's cards, through the Linux kernel: the\n"
                   "cards bound to vfio-pci (vfio-bind bind), the loop-back fixture on card[0].\n",
        .options = host::record_options(run_record.path, run_record.station),
        .closing = "The exit status is the program's: 0 all tests passed, 1 a test failed, 2 nothing\n"
                   "could be tested; 2 also for a bad option or a card that cannot be opened (its VFIO\n"
                   "group busy or not the user's), 4 a fault of the machine; 2 also for a record\n"
                   "that cannot be written.\n",
    });
    session.parse_or_exit(argc, argv);
    std::string why;
    if (!station_record.open(why)) return session.finish(host::kExitBadOption, why);
    linuxpc::exit_safety::install();
    linuxpc::KernelVfio vfio;
    linuxpc::MonotonicWaits waits;
    linuxpc::LinuxMachine machine({}, vfio, waits, [](const std::string &line) {
        std::fflush(stdout);
        std::fprintf(stderr, "test7e5c: %s\n", line.c_str());
    });
    if (!machine.open(why)) return station_record.end(session.finish(linuxpc::kNothingDone, why));
    station_record.attach(machine);
    if (!session.take_keyboard([&machine](host::KeySource keys) { machine.set_key_source(std::move(keys)); }))
        machine.set_key_source(linuxpc::keys_from_stream(host::RunnerSession::kStdin));
    const int status = test7e5c_main();
    machine.finish();
    return station_record.end(session.finish(status));
}
