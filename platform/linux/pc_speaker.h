// The PC's speaker through the kernel: the pcspkr driver's input device
// (named "PC Speaker" under /sys/class/input), whose /dev/input/eventN takes
// EV_SND/SND_TONE events, the tone's frequency in Hz (0 ends it).  Host
// only (C++20).
#ifndef PLATFORM_LINUX_PC_SPEAKER_H
#define PLATFORM_LINUX_PC_SPEAKER_H

#include <filesystem>
#include <string>

namespace linuxpc {

class PcSpeaker {
public:
    static constexpr const char *kDeviceName = "PC Speaker";

    // Finds the speaker's input device under sysfs_root/class/input and
    // opens its node under dev_root/input for writing.
    PcSpeaker(const std::filesystem::path &sysfs_root, const std::filesystem::path &dev_root);
    ~PcSpeaker();
    PcSpeaker(const PcSpeaker &) = delete;
    PcSpeaker &operator=(const PcSpeaker &) = delete;

    bool present() const { return fd_ >= 0; }
    // Why there is none (no such device, or its node cannot be opened).
    const std::string &why() const { return why_; }

    // The tone (0: silence); false when it could not be given.
    bool tone(unsigned frequency_hz);

private:
    int fd_ = -1;
    std::string why_;
};

}  // namespace linuxpc

#endif
