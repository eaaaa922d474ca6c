#include "base/settings_store.h"

#include "base/event_log.h"
#include "platform/log_file.h"

#include <array>
#include <atomic>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <random>

namespace pellix {

namespace {

std::uint32_t GetU32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

void PutU32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

TStoreIo DefaultIo;

// One generator for the process, seeded once from the system's entropy and
// the clock (reseeding per key would repeat keys within one clock tick).
std::uint32_t NextRandom() {
    static std::mutex lock;
    static std::mt19937 random;
    static bool seeded = false;
    std::lock_guard<std::mutex> guard(lock);
    if (!seeded) {
        std::random_device device;
        std::seed_seq seed{device(), device(),
                           static_cast<unsigned>(std::chrono::high_resolution_clock::now().time_since_epoch().count())};
        random.seed(seed);
        seeded = true;
    }
    return static_cast<std::uint32_t>(random());
}

} // namespace

// The first StoreFileSize bytes of a file, zero-padded when it is shorter.
struct TCodeStru::TImage {
    std::array<std::uint8_t, StoreFileSize> Bytes{};
    std::size_t Length = 0;

    void Read(TFile& file) {
        Bytes.fill(0);
        Length = file.ReadAt(Bytes.data(), StoreFileSize, 0);
    }
    bool IsValid() const { return Fault().empty(); }
    // Why the image is no good store: empty when it is whole, its key bytes
    // are good key bytes with their XOR, its checksum matches and every
    // field of its record is in range.
    std::string Fault() const {
        if (Length == 0)
            return "empty";
        if (Length < StoreFileSize)
            return "cut short (" + std::to_string(Length) + " of " + std::to_string(StoreFileSize) + " bytes)";
        std::uint8_t keyXor = 0;
        for (std::size_t i = 0; i < 12; ++i) {
            if (!IsGoodKeyByte(Bytes[i]))
                return "key byte " + std::to_string(i) + " is no good key byte";
            keyXor ^= Bytes[i];
        }
        if (Bytes[12] != keyXor)
            return "the key's check byte does not match the key";
        if (Checksum(Bytes.data() + StoreHeaderSize) != GetU32(Bytes.data() + StoreChecksumOffset))
            return "checksum does not match";
        std::uint8_t record[SettingsRecordSize];
        std::memcpy(record, Bytes.data() + StoreHeaderSize, SettingsRecordSize);
        for (std::size_t i = 0; i < SettingsRecordSize; ++i)
            record[i] ^= Bytes[i % 12] ^ keyXor;
        if (std::string range = RecordRangeFault(record); !range.empty())
            return range;
        return {};
    }
};

namespace {

// The error of file's last failed call; EIO when it has none.
int FileError(const TFile& file) { return file.LastError() != 0 ? file.LastError() : EIO; }

} // namespace

int TStoreIo::WriteAt(TFile& file, const std::uint8_t* data, std::size_t count, std::int64_t offset) {
    return file.WriteAt(data, count, offset) == static_cast<long>(count) ? 0 : FileError(file);
}

int TStoreIo::Sync(TFile& file) { return file.SyncData() ? 0 : FileError(file); }

void TStoreIo::SyncDirectoryOf(const std::string& fileName) { pellix::SyncDirectoryOf(fileName); }

const int TCodeStru::InUseError = EWOULDBLOCK;

TCodeStru::TCodeStru(const std::string& fileName, TServerSettings& block)
    : Block(block), FileName(fileName), BackupName(BackupNameFor(fileName)) {
    bool created = false;
    if (!File.OpenOrCreate(FileName, created)) {
        OpenErrno = File.LastError();
        return;
    }
    if (!File.TryLockExclusive()) {
        OpenErrno = File.LastError();
        File.Close();
        return;
    }
    if (created)
        DefaultIo.SyncDirectoryOf(FileName);
    Created = created;
    Open = true;
}

TCodeStru::TCodeStru(const std::string& fileName, TServerSettings& block, TReadOnly)
    : Block(block), FileName(fileName), BackupName(BackupNameFor(fileName)), ReadOnly(true) {
    if (!File.OpenForReading(FileName)) {
        OpenErrno = File.LastError();
        return;
    }
    Open = true;
}

TCodeStru::~TCodeStru() = default;

std::string TCodeStru::BackupNameFor(const std::string& fileName) {
    const std::size_t slash = fileName.rfind('/');
    const std::size_t dot = fileName.rfind('.');
    const bool hasExt = dot != std::string::npos && (slash == std::string::npos || dot > slash + 1);
    std::string name = (hasExt ? fileName.substr(0, dot) : fileName) + ".STB";
    if (name == fileName)
        name = fileName + ".STB";
    return name;
}

void TCodeStru::SetIo(TStoreIo* io) {
    std::lock_guard<std::mutex> lock(SaveLock);
    Io = io;
}

bool TCodeStru::IsGoodKeyByte(std::uint8_t b) {
    const int low = std::popcount(static_cast<unsigned>(b & 0x0F));
    const int high = std::popcount(static_cast<unsigned>(b >> 4));
    return low >= 1 && low <= 3 && high >= 1 && high <= 3;
}

void TCodeStru::MakeKey() {
    do {
        for (auto& k : Key) {
            std::uint8_t b;
            do // uniform in 1..255: 0 is no good key byte anyway
                b = static_cast<std::uint8_t>(NextRandom() >> 24);
            while (!IsGoodKeyByte(b));
            k = b;
        }
        ComputeKeyXor();
    } while (!IsGoodKeyByte(KeyXor));
}

void TCodeStru::ComputeKeyXor() {
    std::uint8_t x = 0;
    for (std::uint8_t k : Key)
        x ^= k;
    KeyXor = x;
}

void TCodeStru::Scramble(std::uint8_t* buffer, std::size_t count) const {
    for (std::size_t i = 0; i < count; ++i)
        buffer[i] ^= Key[i % 12] ^ KeyXor;
}

std::uint32_t TCodeStru::Checksum(const std::uint8_t* buffer) {
    std::uint32_t sum = 0;
    for (std::uint32_t i = 0; i < SettingsRecordSize; ++i)
        sum += i * i * buffer[i];
    return sum;
}

TLoadResult TCodeStru::Load() {
    if (!Open)
        return TLoadResult::NotOpen;
    std::lock_guard<std::mutex> lock(SaveLock);
    TImage store;
    store.Read(File);
    if (store.Length >= StoreHeaderSize) {
        std::memcpy(Key, store.Bytes.data(), 12);
        KeyXor = store.Bytes[12];
    }
    StoreFault_ = store.Fault();
    StoreFaultKind_ = StoreFault_.empty() ? TFaultKind::None
                      : store.Length == 0 ? TFaultKind::Empty
                                          : TFaultKind::Damaged;
    if (Created && store.Length == 0) {
        StoreFault_ = "missing";
        StoreFaultKind_ = TFaultKind::Missing;
    }
    BackupFault_.clear();
    TImage backup;
    const TImage* source = nullptr;
    bool backupExists = false;
    if (StoreFault_.empty()) {
        source = &store;
    } else {
        TFile file;
        if (file.OpenForReading(BackupName)) {
            backupExists = true;
            backup.Read(file);
            BackupFault_ = backup.Fault();
            if (BackupFault_.empty())
                source = &backup;
        } else {
            std::error_code ec;
            backupExists = std::filesystem::exists(BackupName, ec) || ec;
            BackupFault_ = backupExists ? "unreadable" : "missing";
        }
    }
    if (!source)
        return store.Length == 0 && !backupExists ? TLoadResult::New : TLoadResult::Damaged;
    std::memcpy(Key, source->Bytes.data(), 12);
    KeyXor = source->Bytes[12];
    StoredSum = GetU32(source->Bytes.data() + StoreChecksumOffset);
    std::uint8_t record[SettingsRecordSize];
    std::memcpy(record, source->Bytes.data() + StoreHeaderSize, SettingsRecordSize);
    Scramble(record, SettingsRecordSize);
    DecodeSettings(record, Block);
    return source == &store ? TLoadResult::Loaded : TLoadResult::FromBackup;
}

namespace {

std::vector<std::uint8_t> WholeFile(TFile& file) {
    std::vector<std::uint8_t> bytes;
    std::uint8_t chunk[4096];
    for (;;) {
        const std::size_t n = file.ReadAt(chunk, sizeof chunk, static_cast<std::int64_t>(bytes.size()));
        bytes.insert(bytes.end(), chunk, chunk + n);
        if (n < sizeof chunk)
            return bytes;
    }
}

// A copy of bytes beside fileName: one kept before with the same bytes, or a
// new one. Empty when none could be written.
std::string KeepCopy(const std::string& fileName, const std::vector<std::uint8_t>& bytes) {
    namespace fs = std::filesystem;
    const fs::path path(fileName);
    const std::string prefix = path.filename().string() + ".damaged-";
    std::error_code ec;
    const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(prefix, 0) != 0)
            continue;
        TFile kept;
        if (kept.OpenForReading(entry.path().string()) && WholeFile(kept) == bytes)
            return entry.path().string();
    }
    std::string name = DamagedCopyName(fileName);
    TFile copy;
    bool created = false;
    if (!copy.OpenOrCreate(name, created) || !created ||
        copy.WriteAt(bytes.data(), bytes.size(), 0) != static_cast<long>(bytes.size()) || !copy.SyncData()) {
        WriteLog("Damaged settings file " + fileName + " could not be copied to " + name);
        return std::string();
    }
    SyncDirectoryOf(name);
    return name;
}

} // namespace

std::vector<std::string> TCodeStru::KeepDamagedCopies(bool withBackup) {
    std::vector<std::string> kept;
    if (!Open)
        return kept;
    std::lock_guard<std::mutex> lock(SaveLock);
    if (std::string name = KeepCopy(FileName, WholeFile(File)); !name.empty())
        kept.push_back(name);
    if (!withBackup)
        return kept;
    TFile backup;
    if (backup.OpenForReading(BackupName))
        if (std::string name = KeepCopy(BackupName, WholeFile(backup)); !name.empty())
            kept.push_back(name);
    return kept;
}

// A checksum value for the file's checksum field that matches neither the
// file's current content nor any state that writing `image` over it byte by
// byte from offset 0 passes through before its own checksum arrives. While it
// is in place, the file fails its check until the new image is whole.
std::uint32_t TCodeStru::ChoosePoison(const TImage& old, const std::uint8_t* image) {
    const std::uint8_t* o = old.Bytes.data();
    const std::uint32_t oldField = GetU32(o + StoreChecksumOffset);
    const std::uint32_t oldSum = Checksum(o + StoreHeaderSize);
    for (;;) {
        const std::uint32_t p = NextRandom();
        // A poison write cut short leaves its first j bytes over the old field.
        bool good = true;
        for (int j = 1; j <= 4 && good; ++j) {
            const std::uint32_t lowMask = j == 4 ? 0xFFFFFFFFu : (1u << (8 * j)) - 1;
            good = ((p & lowMask) | (oldField & ~lowMask)) != oldSum;
        }
        // The checksums of the record while the new image replaces the old
        // one byte by byte (the first is the old record's own).
        std::uint32_t sum = oldSum;
        for (std::uint32_t i = 0; i < SettingsRecordSize && good; ++i) {
            const std::size_t pos = StoreHeaderSize + i;
            sum += i * i * image[pos] - i * i * o[pos];
            good = sum != p;
        }
        if (good)
            return p;
    }
}

bool TCodeStru::WriteImage(TFile& file, const TImage& old, const std::uint8_t* image, int& error) {
    TStoreIo& io = Io ? *Io : DefaultIo;
    // The first failure's error is the one reported; the steps after it still run.
    const auto step = [&error](int err) {
        if (err != 0 && error == 0)
            error = err;
        return err == 0;
    };
    std::uint8_t poison[4];
    PutU32(poison, ChoosePoison(old, image));
    bool ok = step(io.WriteAt(file, poison, 4, StoreChecksumOffset));
    ok = step(io.Sync(file)) && ok;
    ok = step(io.WriteAt(file, image, StoreFileSize, 0)) && ok;
    ok = step(io.Sync(file)) && ok;
    return ok;
}

bool TCodeStru::Save() { return Save(false); }

std::string TCodeStru::LastSaveFault() const {
    std::lock_guard<std::mutex> lock(SaveLock);
    return SaveFault;
}

bool TCodeStru::Save(bool quiet) {
    if (!Open || ReadOnly)
        return false;
    std::lock_guard<std::mutex> lock(SaveLock);

    std::uint8_t image[StoreFileSize];
    std::uint8_t* record = image + StoreHeaderSize;
    EncodeSettings(Block, record);
    MakeKey();
    Scramble(record, SettingsRecordSize);
    StoredSum = Checksum(record);
    std::memcpy(image, Key, 12);
    image[12] = KeyXor;
    PutU32(image + StoreChecksumOffset, StoredSum);

    TImage oldStore;
    oldStore.Read(File);
    bool created = false;
    TFile backupFile;
    TImage oldBackup;
    if (backupFile.OpenOrCreate(BackupName, created)) {
        oldBackup.Read(backupFile);
        if (created)
            (Io ? *Io : DefaultIo).SyncDirectoryOf(BackupName);
    }

    int storeError = 0, backupError = backupFile.IsOpen() ? 0 : backupFile.LastError();
    bool storeOk = true;
    bool backupOk = backupFile.IsOpen();
    if (backupOk && oldBackup.IsValid() && !oldStore.IsValid()) {
        // The copy is the only good file: it must stay intact until the store is whole.
        storeOk = WriteImage(File, oldStore, image, storeError);
        backupOk = WriteImage(backupFile, oldBackup, image, backupError);
    } else {
        if (backupOk)
            backupOk = WriteImage(backupFile, oldBackup, image, backupError);
        storeOk = WriteImage(File, oldStore, image, storeError);
    }
    backupFile.Close();

    SaveFault.clear();
    if (!storeOk) {
        SaveFault = "writing " + FileName + " failed: " + SystemErrorText(storeError);
        if (!quiet)
            WriteLog("Settings not saved: " + SaveFault);
    } else if (!backupOk) {
        SaveFault = "writing " + BackupName + " failed: " + SystemErrorText(backupError);
        if (!quiet)
            WriteLog("Settings saved without backup copy: " + SaveFault);
    }
    return storeOk && backupOk;
}

std::string DamagedCopyName(const std::string& fileName) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    std::string name = fileName + ".damaged-" + stamp;
    std::error_code ec;
    for (int n = 2; std::filesystem::exists(name, ec); ++n)
        name = fileName + ".damaged-" + stamp + "-" + std::to_string(n);
    return name;
}

} // namespace pellix
