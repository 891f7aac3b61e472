#include "bench/bios_faults.h"

#include "bench/pci.h"

namespace bench {

namespace {
constexpr std::uint8_t kFindDevice = 0x02, kFindClass = 0x03;
constexpr std::uint8_t kFirstConfigAccess = 0x08, kFirstConfigWrite = 0x0B, kLastConfigAccess = 0x0D;
}  // namespace

bool FaultyPciBios::answer(biosregs &r)
{
    if (faults_.config_fail_after && r.al >= kFirstConfigAccess && r.al <= kLastConfigAccess &&
        ++config_calls_ > *faults_.config_fail_after) {
        r.ah = PciBios::kBadRegisterNumber;
        r.eflags |= X86_EFLAGS_CF;
        return true;
    }
    if (faults_.config_write_ignored && r.al >= kFirstConfigWrite && r.al <= kLastConfigAccess) {
        r.ah = PciBios::kSuccessful;
        r.eflags &= ~X86_EFLAGS_CF;
        return true;
    }
    if (faults_.garbage_search && (r.al == kFindDevice || r.al == kFindClass)) {
        sequence_ ^= sequence_ << 13;
        sequence_ ^= sequence_ >> 17;
        sequence_ ^= sequence_ << 5;
        r.bh = static_cast<std::uint8_t>(1 + sequence_ % 255);
        r.bl = static_cast<std::uint8_t>(sequence_ >> 8);
        r.ah = PciBios::kSuccessful;
        r.eflags &= ~X86_EFLAGS_CF;
        return true;
    }
    return false;
}

}  // namespace bench
