// Any file content as the settings store (and, when the first byte says so,
// as its backup copy): Load must take a good record or leave the defaults,
// and whatever it loaded must survive a save and a second load unchanged.
// With bit 2 of the first byte the store is made whole from the input (key,
// then the plain record), so that any record content reaches the decoder.
#include "base/settings_record.h"
#include "base/settings_store.h"
#include "fuzz_support.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

using namespace pellix;

namespace {

// Writes without syncing: the fuzzer need not wait for the disk.
class TQuickIo : public TStoreIo {
public:
    int Sync(TFile&) override { return 0; }
    void SyncDirectoryOf(const std::string&) override {}
};

const std::string& Dir() {
    static const std::string dir = [] {
        // In memory where there is a tmpfs: every run writes the files anew.
        std::error_code ec;
        const auto base = std::filesystem::is_directory("/dev/shm", ec) ? std::filesystem::path("/dev/shm")
                                                                        : std::filesystem::temp_directory_path();
        std::string pattern = (base / "pellix-fuzz-stg-XXXXXX").string();
        fuzz::CheckSys(::mkdtemp(pattern.data()) != nullptr, "temporary directory");
        return pattern;
    }();
    return dir;
}

void WriteWhole(const std::string& name, const std::string& bytes) {
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    fuzz::CheckSys(fd >= 0, "create file");
    fuzz::CheckSys(::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()), "write file");
    ::close(fd);
}

std::vector<std::uint8_t> Encoded(const TServerSettings& s) {
    std::vector<std::uint8_t> out(SettingsRecordSize);
    EncodeSettings(s, out.data());
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::TInput in(data, size);
    const std::uint8_t flags = in.Byte();
    const std::string name = Dir() + "/pellix.STG";
    const std::string backup = TCodeStru::BackupNameFor(name);
    std::string store, copy;
    if (flags & 1) {
        const std::size_t cut = (in.Byte() << 8 | in.Byte());
        store = in.Bytes(cut);
        copy = in.Rest();
    } else {
        store = in.Rest();
    }
    if (flags & 4) {
        // Key from the input (bad key bytes replaced), record scrambled,
        // checksum appended.
        TServerSettings unused;
        TCodeStru maker(Dir() + "/maker.STG", unused);
        std::string plain = store.substr(0, std::min<std::size_t>(store.size(), 12 + SettingsRecordSize));
        plain.resize(12 + SettingsRecordSize, '\0');
        for (int i = 0; i < 12; ++i) {
            const auto b = static_cast<std::uint8_t>(plain[i]);
            maker.Key[i] = TCodeStru::IsGoodKeyByte(b) ? b : std::uint8_t{0x11};
        }
        maker.ComputeKeyXor();
        for (unsigned c = 0; c < 256 && !TCodeStru::IsGoodKeyByte(maker.KeyXor); ++c) {
            if (!TCodeStru::IsGoodKeyByte(static_cast<std::uint8_t>(c)))
                continue;
            maker.Key[11] = static_cast<std::uint8_t>(c);
            maker.ComputeKeyXor();
        }
        fuzz::Check(TCodeStru::IsGoodKeyByte(maker.KeyXor), "a good key can be made");
        std::vector<std::uint8_t> image(StoreFileSize);
        std::memcpy(image.data(), maker.Key, 12);
        image[12] = maker.KeyXor;
        std::memcpy(image.data() + StoreHeaderSize, plain.data() + 12, SettingsRecordSize);
        maker.Scramble(image.data() + StoreHeaderSize, SettingsRecordSize);
        const std::uint32_t sum = TCodeStru::Checksum(image.data() + StoreHeaderSize);
        for (int i = 0; i < 4; ++i)
            image[StoreChecksumOffset + i] = static_cast<std::uint8_t>(sum >> (8 * i));
        store.assign(image.begin(), image.end());
    }
    WriteWhole(name, store);
    if (flags & 1)
        WriteWhole(backup, copy);
    else
        ::unlink(backup.c_str());

    TServerSettings loaded;
    ResetToDefaults(loaded);
    const auto defaults = Encoded(loaded);
    TQuickIo io;
    {
        TCodeStru stru(name, loaded);
        fuzz::CheckSys(stru.IsOpen(), "store opens");
        stru.SetIo(&io);
        stru.Load();
        const auto first = Encoded(loaded);
        // Decoding what was encoded gives the same record back.
        TServerSettings again;
        DecodeSettings(first.data(), again);
        fuzz::Check(Encoded(again) == first, "record encodes stably");
        if (flags & 2)
            fuzz::Check(stru.Save(), "save succeeds");
        else
            return 0;
    }
    // What was saved loads back as it was.
    TServerSettings reread;
    ResetToDefaults(reread);
    fuzz::Check(Encoded(reread) == defaults, "defaults are stable");
    {
        TCodeStru stru(name, reread);
        fuzz::CheckSys(stru.IsOpen(), "store opens again");
        stru.Load();
    }
    fuzz::Check(Encoded(reread) == Encoded(loaded), "saved record loads back unchanged");
    return 0;
}
