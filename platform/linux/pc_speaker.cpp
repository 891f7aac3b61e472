/*
 * Looks once, at construction, for the speaker among the kernel's input devices and keeps either
 * an open descriptor or the reason there is none. Tones are then pairs of events written to that
 * descriptor, and with no descriptor a tone just reports false.
 */
#include "platform/linux/pc_speaker.h"

#include <fcntl.h>
#include <linux/input.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

namespace linuxpc {

namespace fs = std::filesystem;

PcSpeaker::PcSpeaker(const fs::path &sysfs_root, const fs::path &dev_root)
{
    const fs::path input = sysfs_root / "class" / "input";
    std::error_code ec;
    fs::directory_iterator it(input, ec);
    if (ec) {
        why_ = "no input devices listed (" + input.string() + ")";
        return;
    }
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const std::string event = it->path().filename().string();
        // The class directory also lists entries of other kinds; an eventN entry has the node that
        // takes events.
        if (event.rfind("event", 0) != 0) continue;
        std::ifstream name_file(it->path() / "device" / "name");
        std::string name;
        std::getline(name_file, name);
        if (name != kDeviceName) continue;
        const fs::path node = dev_root / "input" / event;
        fd_ = ::open(node.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK);
        // The search ends at the first device of that name even when its node cannot be opened, so
        // this reason is kept and not replaced by the one for a missing device.
        if (fd_ < 0) why_ = "cannot open " + node.string() + ": " + std::strerror(errno);
        return;
    }
    why_ = std::string("no \"") + kDeviceName + "\" input device (is the pcspkr module loaded?)";
}

PcSpeaker::~PcSpeaker()
{
    if (fd_ < 0) return;
    // A tone has no length of its own and sounds until a 0 is sent, so it is ended while the
    // descriptor is still open.
    tone(0);
    ::close(fd_);
}

bool PcSpeaker::tone(unsigned frequency_hz)
{
    if (fd_ < 0) return false;
    input_event events[2]{};
    events[0].type = EV_SND;
    events[0].code = SND_TONE;
    events[0].value = static_cast<int>(frequency_hz);
    events[1].type = EV_SYN;
    events[1].code = SYN_REPORT;
    return ::write(fd_, events, sizeof events) == static_cast<ssize_t>(sizeof events);
}

}  // namespace linuxpc
