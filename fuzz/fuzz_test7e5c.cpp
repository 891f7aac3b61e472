// libFuzzer target: one whole run of the production test (or, as the input
// says, of the EEPROM utility EE7E5C with a request) on the bench for each
// input, with hostile hardware answers (fuzz/hostile_machine.h) chosen
// by the input's bytes (fuzz/fuzz_input.h).  Besides what the sanitizers
// catch (a crash, an out-of-bounds access, undefined behaviour) a run must
// end and touch only the ports the program owns (checked as it goes), and
// leave the PC as it found it (fuzz/end_checks.h).  Any of these that fails
// aborts with a message.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "driver/PCI_7E5C.h"
#include "fuzz/end_checks.h"
#include "fuzz/hostile_machine.h"
#include "platform/host/machine.h"
#include "test/TEST7E5C.h"  // the program, linked: test7e5c_main, test7e5c_reset

int ee7e5c_main();  // the EEPROM utility's main (eeutil/EE7E5C.cpp), renamed

namespace {

bool verbose = false;
std::string console;  // reused from run to run

// Everything static in the program and the driver's card table, as at
// program start: a run must not see what the one before it left.
void reset_program_state()
{
    test7e5c_reset();
    for (PCI_Info &slot : pci_Info) slot = PCI_Info{};
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    verbose = std::getenv("FUZZ7E5C_VERBOSE") != nullptr;
    console.reserve(16 * 1024);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    fuzz::FuzzInput input(data, size);
    const fuzz::RunSetup setup = fuzz::setup_from_header(input);
    reset_program_state();
    console.clear();

    bench::Bench bench(setup.config);
    fuzz::HostileMachine machine(bench, input, setup, console, verbose);
    int status = 0;
    if (setup.ee_request.empty()) {
        status = test7e5c_main();
        const unsigned hooked_line = pci_Info[0].initFlag == CARD_MARKER ? pci_Info[0].irqNo : 0;
        fuzz::check_end_of_run(status, console, bench, machine, hooked_line);
    } else {
        host::set_program_arguments(setup.ee_request);
        status = ee7e5c_main();
        fuzz::check_end_of_utility(status, console, bench, machine);
    }

    if (verbose)
        std::fprintf(stderr, "%s--- status %d, %llu operations, %.3f ms virtual, %llu interrupts taken\n",
                     console.c_str(), status, static_cast<unsigned long long>(machine.operations()),
                     static_cast<double>(bench.now()) / 1e6,
                     static_cast<unsigned long long>(machine.interrupts_taken()));
    return 0;
}
