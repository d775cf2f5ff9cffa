#include "library/BackupManager.h"

#include "platform/DebugOutput.h"
#include "platform/SystemPaths.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <mutex>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

namespace
{
constexpr const char* kOpenStateName = "info.ordbk";
constexpr const char* kWorkspaceName = "qdxWork";
constexpr const char* kBackupName = "qdxSub";
constexpr const char* kManifestName = "ordbk.complete";
constexpr const char* kManifestHeader = "ordbk-backup 1";
constexpr size_t kChunk = 1 << 20;

std::atomic<BackupManager::StepHook> stepHook { nullptr };

// Files of one copy are copied by several threads: the hook sees one step
// at a time.
std::mutex stepMutex;

void step(BackupManager::Step s)
{
    if (auto hook = stepHook.load())
    {
        const std::lock_guard<std::mutex> guard(stepMutex);
        hook(s);
    }
}

void log(const juce::String& name, const juce::String& text)
{
    ordane::platform::writeDebugOutput("BKUPMGR->" + name.paddedRight(' ', 17) + ": " + text);
}

// Safe on the copying threads (the GNU strerror_r, which returns the text).
juce::String errnoText()
{
    char buffer[256] = {};
    return juce::String(::strerror_r(errno, buffer, sizeof buffer));
}

juce::File sibling(const juce::File& folder, const juce::String& suffix)
{
    return folder.getSiblingFile(folder.getFileName() + suffix);
}

// One file of a copy: its path relative to the copied folder ("/"
// separators), its size and its hash.
struct FileRecord
{
    juce::String relativePath;
    int64_t size = 0;
    uint64_t hash = 0;
};

constexpr uint64_t kFnvPrime = 1099511628211ull;

#if defined(__x86_64__) && defined(__GNUC__)
#define ORDANE_WIDE_FNV 1

// FNV-1a over whole 64-byte blocks with 512-bit vectors, giving the same
// value as the byte loop.
//
// One step is h' = (h ^ b) * P. The xor changes only the low byte of h, so
// h ^ b = h + d with d = (l ^ b) - l, l = h & 0xFF, and h' = (h + d) * P: once
// the low bytes are known, the whole value is a sum of d_i * P^k, which
// vector multiplies compute many at a time. The low bytes follow their own
// chain, l' = ((l ^ b) * P) mod 256, in which bit k of l' depends only on
// bits 0 to k of l ^ b: taken bit position by bit position over the 64
// bytes of a block, each bit position is a prefix xor of bits already known
// (carry-less multiplication by all ones), so a block's low bytes cost a
// few word operations per bit position instead of one multiplication per
// byte in a row.
namespace widefnv
{
struct Powers
{
    alignas(64) uint64_t weight[64]; // P^(64 - i) for byte i of a block
    uint64_t block;                  // P^64
};

const Powers& powers()
{
    static const Powers p = [] {
        Powers r {};
        uint64_t q = 1;
        for (int i = 63; i >= 0; --i)
        {
            q *= kFnvPrime;
            r.weight[i] = q;
        }
        r.block = q;
        return r;
    }();
    return p;
}

#define ORDANE_WIDE_TARGET __attribute__((target("avx512f,avx512bw,avx512dq,pclmul")))
// GCC's own vector headers trip these inside inlined intrinsics.
#if !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

ORDANE_WIDE_TARGET inline uint64_t prefixXor(uint64_t x)
{
    const __m128i product = _mm_clmulepi64_si128(_mm_cvtsi64_si128(static_cast<long long>(x)), _mm_set1_epi64x(-1), 0);
    return static_cast<uint64_t>(_mm_cvtsi128_si64(product));
}

// The low bytes of `G` consecutive blocks (bit i of plane k of block g is
// bit k of the low byte before byte i of block g) from the bytes' bit
// planes, with `low` the low byte before the first block, which becomes the
// one after the last. The blocks of a group go through each bit position
// together: only a bit passes from one block to the next, so their prefix
// xors overlap.
template <int G>
ORDANE_WIDE_TARGET inline void lowPlanes(const uint64_t (&b)[G][8], unsigned& low, uint64_t (&lPlane)[G][8])
{
    // l*P mod 256 is y + 2y + 16y + 32y + 128y for y = l ^ b, added as
    // a = y + 2y, then a + 16a, plus 128y; c1 and c2 carry into the current
    // bit position.
    uint64_t y[G][8], a[G][8], c1[G] = {}, c2[G] = {};
    unsigned next = 0;
    for (int k = 0; k < 8; ++k)
    {
        unsigned first = (low >> k) & 1u;
        for (int g = 0; g < G; ++g)
        {
            const uint64_t yBelow = k >= 1 ? y[g][k - 1] : 0;
            const uint64_t aBelow4 = k >= 4 ? a[g][k - 4] : 0;
            // Bit k of the next low byte, less bit k of y.
            const uint64_t rest = yBelow ^ c1[g] ^ aBelow4 ^ c2[g] ^ (k == 7 ? y[g][0] : 0);
            const uint64_t prefix = prefixXor(b[g][k] ^ rest);
            lPlane[g][k] = (prefix << 1) ^ (0 - static_cast<uint64_t>(first));
            first ^= static_cast<unsigned>(prefix >> 63);
            y[g][k] = lPlane[g][k] ^ b[g][k];
            a[g][k] = y[g][k] ^ yBelow ^ c1[g];
            c1[g] = (y[g][k] & yBelow) | (c1[g] & (y[g][k] ^ yBelow));
            c2[g] = (a[g][k] & aBelow4) | (c2[g] & (a[g][k] ^ aBelow4));
        }
        next |= first << k;
    }
    low = next;
}

struct WideState
{
    __m512i weights[8];
    __m512i blockPower;
    uint64_t start; // h before the first block, times P^64 per block added
    __m512i sums;   // the sums of d_i * P^k, times P^64 per block added after
    unsigned low;   // the low byte of h before the next block
};

// Adds the bytes of one block, whose low bytes are known, to the sums.
ORDANE_WIDE_TARGET inline void addBlockSums(WideState& st, const __m512i bytes, const uint64_t (&lPlane)[8],
                                            uint64_t blockPower)
{
    __m512i l = _mm512_setzero_si512();
    for (int k = 0; k < 8; ++k)
        l = _mm512_mask_add_epi8(l, _cvtu64_mask64(lPlane[k]), l, _mm512_set1_epi8(static_cast<char>(1 << k)));
    const __m512i x = _mm512_xor_si512(l, bytes);
    // d = (l ^ b) - l in 16 bits, then eight groups of eight in 64 bits.
    const __m512i d0 = _mm512_sub_epi16(_mm512_cvtepu8_epi16(_mm512_castsi512_si256(x)),
                                        _mm512_cvtepu8_epi16(_mm512_castsi512_si256(l)));
    const __m512i d1 = _mm512_sub_epi16(_mm512_cvtepu8_epi16(_mm512_extracti64x4_epi64(x, 1)),
                                        _mm512_cvtepu8_epi16(_mm512_extracti64x4_epi64(l, 1)));
    __m512i sum = _mm512_mullo_epi64(st.sums, st.blockPower);
    const __m128i parts[8] = {
        _mm512_castsi512_si128(d0),         _mm512_extracti32x4_epi32(d0, 1), _mm512_extracti32x4_epi32(d0, 2),
        _mm512_extracti32x4_epi32(d0, 3), _mm512_castsi512_si128(d1),         _mm512_extracti32x4_epi32(d1, 1),
        _mm512_extracti32x4_epi32(d1, 2), _mm512_extracti32x4_epi32(d1, 3),
    };
    for (int t = 0; t < 8; ++t)
        sum = _mm512_add_epi64(sum, _mm512_mullo_epi64(_mm512_cvtepi16_epi64(parts[t]), st.weights[t]));
    st.sums = sum;
    st.start *= blockPower;
}

template <int G>
ORDANE_WIDE_TARGET inline void addGroup(WideState& st, const uint8_t* data, uint64_t blockPower)
{
    __m512i bytes[G];
    uint64_t b[G][8], lPlane[G][8];
    for (int g = 0; g < G; ++g)
    {
        bytes[g] = _mm512_loadu_si512(data + 64 * g);
        for (int k = 0; k < 8; ++k)
            b[g][k] = _cvtmask64_u64(_mm512_movepi8_mask(_mm512_slli_epi64(bytes[g], 7 - k)));
    }
    lowPlanes<G>(b, st.low, lPlane);
    for (int g = 0; g < G; ++g)
        addBlockSums(st, bytes[g], lPlane[g], blockPower);
}

ORDANE_WIDE_TARGET uint64_t addBlocks(uint64_t h, const uint8_t* data, size_t blocks)
{
    const Powers& pw = powers();
    WideState st;
    for (int t = 0; t < 8; ++t)
        st.weights[t] = _mm512_load_si512(pw.weight + 8 * t);
    st.blockPower = _mm512_set1_epi64(static_cast<long long>(pw.block));
    st.start = h;
    st.sums = _mm512_setzero_si512();
    st.low = static_cast<unsigned>(h & 0xFF);
    constexpr int kGroup = 4;
    for (; blocks >= kGroup; blocks -= kGroup, data += 64 * kGroup)
        addGroup<kGroup>(st, data, pw.block);
    for (; blocks > 0; --blocks, data += 64)
        addGroup<1>(st, data, pw.block);
    // The lanes are summed as unsigned words: the hash wraps around by
    // design, and the compiler's reduction adds them as signed ones.
    alignas(64) uint64_t lanes[8];
    _mm512_store_si512(lanes, st.sums);
    uint64_t sum = st.start;
    for (const uint64_t lane : lanes)
        sum += lane;
    return sum;
}
#if !defined(__clang__)
#pragma GCC diagnostic pop
#endif

bool available()
{
    static const bool yes = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw")
                            && __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("pclmul");
    return yes;
}
} // namespace widefnv
#endif

// FNV-1a over the bytes of a file, fed chunk by chunk.
struct Fnv64
{
    static constexpr uint64_t kPrime = kFnvPrime;
    uint64_t value = 14695981039346656037ull;

    void add(const uint8_t* data, size_t size)
    {
#ifdef ORDANE_WIDE_FNV
        if (size >= 64 && widefnv::available())
        {
            value = widefnv::addBlocks(value, data, size / 64);
            data += size & ~size_t(63);
            size &= 63;
        }
#endif
        for (size_t i = 0; i < size; ++i)
        {
            value ^= data[i];
            value *= kPrime;
        }
    }
    // `size` zero bytes: each leaves the xor unchanged and multiplies by the
    // prime, so together they multiply by the prime to the power `size`.
    void addZeros(uint64_t size)
    {
        uint64_t factor = 1;
        uint64_t base = kPrime;
        for (; size != 0; size >>= 1, base *= base)
            if ((size & 1) != 0)
                factor *= base;
        value *= factor;
    }
};

bool syncPath(const juce::File& path)
{
    const int fd = ::open(path.getFullPathName().toRawUTF8(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

bool writeAll(int fd, const uint8_t* data, size_t size)
{
    while (size > 0)
    {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool writeAllAt(int fd, const uint8_t* data, size_t size, int64_t offset)
{
    while (size > 0)
    {
        const ssize_t n = ::pwrite(fd, data, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<size_t>(n);
        offset += n;
    }
    return true;
}

constexpr size_t kPage = 4096;

bool isAllZero(const uint8_t* data, size_t size)
{
    // Each byte equals the one after it and the first is zero.
    return size == 0 || (data[0] == 0 && std::memcmp(data, data + 1, size - 1) == 0);
}

// Hashes a chunk page by page, so that the zero pages of the block files
// cost no byte-by-byte work. True when every byte of the chunk is zero.
bool hashChunk(Fnv64& fnv, const uint8_t* data, size_t size)
{
    size_t zeros = 0;
    for (size_t at = 0; at < size; at += kPage)
    {
        const size_t length = std::min(kPage, size - at);
        if (isAllZero(data + at, length))
        {
            zeros += length;
            continue;
        }
        if (zeros != 0)
            fnv.addZeros(zeros);
        zeros = 0;
        fnv.add(data + at, length);
    }
    if (zeros != 0)
        fnv.addZeros(zeros);
    return zeros == size;
}

// Reads an open file to its end in chunks, handing each to visit(data, n,
// offset), which returns false to stop (its own failure, already described).
// False when a read fails (described in `error`) or visit stops.
template <typename Visit>
bool readChunks(int in, const juce::File& source, juce::String& error, Visit&& visit)
{
    std::vector<uint8_t> buffer(kChunk);
    int64_t total = 0;
    for (;;)
    {
        const ssize_t n = ::read(in, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
        {
            error = "cannot read " + source.getFullPathName() + ": " + errnoText();
            return false;
        }
        if (n == 0)
            return true;
        if (!visit(buffer.data(), static_cast<size_t>(n), total))
            return false;
        total += n;
    }
}

// Opens a file for reading and gives its status (-1 with errno when either
// fails). Opened without waiting, so that a named pipe or a device put in a
// folder does not block the open; the caller checks the type before reading.
int openPlainFile(const juce::File& file, struct stat& status)
{
    const int fd = ::open(file.getFullPathName().toRawUTF8(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd >= 0 && ::fstat(fd, &status) != 0)
    {
        const int saved = errno;
        ::close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

// Copies one file into a new file, syncs it and reports its size and, in
// `fnv`, its hash, computed from the same bytes as they are copied. Chunks
// of zeros become holes, so that the pre-sized, mostly empty block files of
// a workspace stay sparse in the copy. The writing back of each chunk is
// started as soon as it is written, so that the closing sync has little
// left to wait for.
bool copyFile(const juce::File& source, const juce::File& destination, int64_t& size, Fnv64& fnv,
              juce::String& error)
{
    struct stat status {};
    const int in = openPlainFile(source, status);
    if (in < 0)
    {
        error = "cannot read " + source.getFullPathName() + ": " + errnoText();
        return false;
    }
    if (!S_ISREG(status.st_mode))
    {
        error = "cannot copy " + source.getFullPathName() + ": not a regular file";
        ::close(in);
        return false;
    }
    const int out = ::open(destination.getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (out < 0)
    {
        error = "cannot create " + destination.getFullPathName() + ": " + errnoText();
        ::close(in);
        return false;
    }
    // The source is read in order from start to end.
    ::posix_fadvise(in, 0, 0, POSIX_FADV_SEQUENTIAL);
    int64_t total = 0;
    bool ok = readChunks(in, source, error, [&](const uint8_t* data, size_t n, int64_t at) {
        step(BackupManager::Step::WriteData);
        total = at + static_cast<int64_t>(n);
        // A chunk of zeros is left as a hole.
        if (hashChunk(fnv, data, n))
            return true;
        if (!writeAllAt(out, data, n, at))
        {
            error = "cannot write " + destination.getFullPathName() + ": " + errnoText();
            return false;
        }
        // Only a start: the fsync below is what makes the copy durable.
        ::sync_file_range(out, at, static_cast<off_t>(n), SYNC_FILE_RANGE_WRITE);
        return true;
    });
    if (ok && ::ftruncate(out, total) != 0)
    {
        error = "cannot size " + destination.getFullPathName() + ": " + errnoText();
        ok = false;
    }
    if (ok)
    {
        step(BackupManager::Step::SyncFile);
        if (::fsync(out) != 0)
        {
            error = "cannot sync " + destination.getFullPathName() + ": " + errnoText();
            ok = false;
        }
    }
    ::close(in);
    if (::close(out) != 0 && ok)
    {
        error = "cannot close " + destination.getFullPathName() + ": " + errnoText();
        ok = false;
    }
    size = total;
    return ok;
}

// The children of a folder in name order.
juce::Array<juce::File> childrenOf(const juce::File& folder)
{
    auto children = folder.findChildFiles(juce::File::findFilesAndDirectories, false, "*");
    children.sort();
    return children;
}

// One file of a copy to be made.
struct CopyJob
{
    juce::File source;
    juce::File target;
    FileRecord record;       // the size copied and the hash of the bytes copied
    int64_t plannedSize = 0; // the size when the copy was planned, for the order of the work
    juce::String error;
    bool copied = false;
};

// Creates the folder `destination` and the folders below it as in `source`
// and lists the files to copy and the folders made (each before the
// folders inside it).
bool planTree(const juce::File& source, const juce::File& destination, const juce::String& prefix,
              std::vector<CopyJob>& jobs, std::vector<juce::File>& folders, juce::String& error)
{
    if (::mkdir(destination.getFullPathName().toRawUTF8(), 0755) != 0)
    {
        error = "cannot create " + destination.getFullPathName() + ": " + errnoText();
        return false;
    }
    folders.push_back(destination);
    for (const auto& child : childrenOf(source))
    {
        const auto name = child.getFileName();
        if (name.containsAnyOf("\r\n"))
        {
            error = "cannot copy a name holding a line break: " + child.getFullPathName();
            return false;
        }
        const auto target = ordane::platform::fileBelow(destination, name);
        if (child.isSymbolicLink())
        {
            error = "cannot copy the link " + child.getFullPathName();
            return false;
        }
        if (child.isDirectory())
        {
            if (!planTree(child, target, prefix + name + "/", jobs, folders, error))
                return false;
            continue;
        }
        CopyJob job;
        job.source = child;
        job.target = target;
        job.record.relativePath = prefix + name;
        job.plannedSize = child.getSize();
        jobs.push_back(std::move(job));
    }
    return true;
}

// Copies every file below `source` into the new folder `destination`,
// syncing every file and folder, and lists what it copied. Each file is
// hashed from the bytes it is copied with, in the same pass; a few threads
// copy files at once, largest first, so that the hashing of one file
// overlaps the writing and syncing of the others. The list is that of the
// files' order all the same.
bool copyTree(const juce::File& source, const juce::File& destination, std::vector<FileRecord>& records,
              juce::String& error)
{
    std::vector<CopyJob> jobs;
    std::vector<juce::File> folders;
    if (!planTree(source, destination, {}, jobs, folders, error))
        return false;

    std::vector<size_t> order(jobs.size());
    for (size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&jobs](size_t a, size_t b) { return jobs[a].plannedSize > jobs[b].plannedSize; });
    std::atomic<size_t> next { 0 };
    std::atomic<bool> failed { false };
    auto work = [&] {
        for (size_t i = next++; i < order.size() && !failed.load(); i = next++)
        {
            auto& job = jobs[order[i]];
            Fnv64 fnv;
            job.copied = copyFile(job.source, job.target, job.record.size, fnv, job.error);
            job.record.hash = fnv.value;
            if (!job.copied)
                failed = true;
        }
    };
    const size_t threads = std::min<size_t>(order.size(), 4);
    std::vector<std::thread> helpers;
    for (size_t t = 1; t < threads; ++t)
        helpers.emplace_back(work);
    work();
    for (auto& helper : helpers)
        helper.join();

    // The first failure in the files' order is the one reported.
    for (const auto& job : jobs)
    {
        if (job.error.isNotEmpty())
        {
            error = job.error;
            return false;
        }
    }
    for (auto& job : jobs)
    {
        if (!job.copied)
        {
            error = "the copy of " + job.source.getFullPathName() + " stopped";
            return false;
        }
        records.push_back(job.record);
    }
    // Each folder after the folders inside it.
    for (auto it = folders.rbegin(); it != folders.rend(); ++it)
    {
        step(BackupManager::Step::SyncFile);
        if (!syncPath(*it))
        {
            error = "cannot sync " + it->getFullPathName() + ": " + errnoText();
            return false;
        }
    }
    return true;
}

juce::String manifestText(const std::vector<FileRecord>& records)
{
    juce::String text = juce::String(kManifestHeader) + "\n";
    for (const auto& r : records)
        text << juce::String(r.size) << " " << juce::String::toHexString(static_cast<juce::int64>(r.hash)).paddedLeft('0', 16)
             << " " << r.relativePath << "\n";
    text << "end " << juce::String(static_cast<int>(records.size())) << "\n";
    return text;
}

// A path below the folder, as a copy lists its files: names joined by "/",
// none of them empty, "." or ".." (a name that merely holds two dots, such
// as "notes..txt", is a name like any other).
bool isPlainRelativePath(const juce::String& path)
{
    juce::StringArray names;
    names.addTokens(path, "/", {});
    if (names.isEmpty())
        return false;
    for (const auto& name : names)
        if (name.isEmpty() || name == "." || name == "..")
            return false;
    return true;
}

// Parses the text of a manifest; false when it is damaged or not ended.
bool parseManifest(const juce::String& text, std::vector<FileRecord>& records)
{
    juce::StringArray lines;
    lines.addLines(text);
    lines.removeEmptyStrings(false);
    if (lines.size() < 2 || lines[0] != kManifestHeader)
        return false;
    records.clear();
    for (int i = 1; i < lines.size() - 1; ++i)
    {
        const auto& line = lines[i];
        const int a = line.indexOfChar(' ');
        const int b = a < 0 ? -1 : line.indexOfChar(a + 1, ' ');
        if (a <= 0 || b <= a + 1 || b + 1 >= line.length())
            return false;
        const auto sizeText = line.substring(0, a);
        const auto hashText = line.substring(a + 1, b);
        if (!sizeText.containsOnly("0123456789") || hashText.length() != 16 || !hashText.containsOnly("0123456789abcdef"))
            return false;
        FileRecord r;
        r.size = sizeText.getLargeIntValue();
        r.hash = static_cast<uint64_t>(hashText.getHexValue64());
        r.relativePath = line.substring(b + 1);
        if (!isPlainRelativePath(r.relativePath) || r.relativePath == kManifestName)
            return false;
        records.push_back(r);
    }
    return lines[lines.size() - 1] == "end " + juce::String(static_cast<int>(records.size()));
}

size_t readUpTo(int fd, void* into, size_t size);

// Reads the whole of a plain file; false when it cannot be opened or read.
// Read with the system's calls: the framework's file streams take a file
// opened as descriptor 0 (free in a program started without standard input)
// for one that did not open, read nothing from it and never close it.
bool readWholeFile(const juce::File& file, std::string& text)
{
    struct stat status {};
    const int fd = openPlainFile(file, status);
    if (fd < 0)
        return false;
    bool ok = S_ISREG(status.st_mode);
    if (ok)
    {
        text.assign(static_cast<size_t>(std::max<off_t>(status.st_size, 0)), '\0');
        ok = readUpTo(fd, text.data(), text.size()) == text.size();
    }
    ::close(fd);
    return ok;
}

// Reads a manifest; false when it is missing, damaged or not ended.
bool readManifest(const juce::File& folder, std::vector<FileRecord>& records)
{
    std::string text;
    if (!readWholeFile(folder.getChildFile(kManifestName), text))
        return false;
    return parseManifest(juce::String::fromUTF8(text.data(), static_cast<int>(text.size())), records);
}

bool writeManifest(const juce::File& folder, const std::vector<FileRecord>& records, juce::String& error)
{
    step(BackupManager::Step::WriteMarker);
    const auto file = folder.getChildFile(kManifestName);
    const auto text = manifestText(records);
    const int fd = ::open(file.getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0)
    {
        error = "cannot create " + file.getFullPathName() + ": " + errnoText();
        return false;
    }
    bool ok = writeAll(fd, reinterpret_cast<const uint8_t*>(text.toRawUTF8()), text.getNumBytesAsUTF8())
              && ::fsync(fd) == 0;
    if (!ok)
        error = "cannot write " + file.getFullPathName() + ": " + errnoText();
    if (::close(fd) != 0 && ok)
    {
        error = "cannot close " + file.getFullPathName() + ": " + errnoText();
        ok = false;
    }
    if (ok && !syncPath(folder))
    {
        error = "cannot sync " + folder.getFullPathName() + ": " + errnoText();
        ok = false;
    }
    return ok;
}

bool renamePath(const juce::File& from, const juce::File& to, unsigned flags)
{
    step(BackupManager::Step::Rename);
    return ::renameat2(AT_FDCWD, from.getFullPathName().toRawUTF8(), AT_FDCWD, to.getFullPathName().toRawUTF8(), flags) == 0;
}

// Removes a folder with everything in it, or whatever other entry has its
// name. The entry itself is looked at, not what a link leads to: a link
// whose target is gone is still there to remove, and a link is removed
// without following it.
bool removeTree(const juce::File& folder)
{
    struct stat status {};
    if (::lstat(folder.getFullPathName().toRawUTF8(), &status) != 0)
        return true;
    step(BackupManager::Step::Remove);
    return folder.deleteRecursively(false);
}

// A copy that has just been replaced stays complete until its removal ends,
// and a crash before that leaves it behind under a name the start looks at
// for an interrupted swap. Taking its manifest away first (and syncing that)
// makes it an incomplete copy, which is never put back in place of a newer
// backup. A folder without a manifest is left as it is.
void retireReplacedCopy(const juce::File& folder)
{
    const auto manifest = folder.getChildFile(kManifestName);
    if (!manifest.existsAsFile())
        return;
    if (manifest.deleteFile())
        syncPath(folder);
    else
        log("backup", "cannot remove " + manifest.getFullPathName() + ": " + errnoText());
}

// Puts the complete folder `fresh` in the place of `target`, whose previous
// contents end up removed. The parent folder is synced after the rename, so
// the new name is on the medium before anything else happens. With
// `leftOver`, a folder of previous contents that an exchange of the two
// names left under the name `fresh` is not removed here: it is named in
// `leftOver` (empty otherwise) for the caller to remove and then sync the
// parent.
bool swapIn(const juce::File& fresh, const juce::File& target, juce::String& error, juce::File* leftOver = nullptr)
{
    if (leftOver != nullptr)
        *leftOver = juce::File();
    const auto parent = target.getParentDirectory();
    if (!target.exists())
    {
        if (!renamePath(fresh, target, RENAME_NOREPLACE) && !renamePath(fresh, target, 0))
        {
            error = "cannot rename " + fresh.getFullPathName() + ": " + errnoText();
            return false;
        }
        syncPath(parent);
        return true;
    }
    if (renamePath(fresh, target, RENAME_EXCHANGE))
    {
        // `fresh` now holds the previous contents.
        syncPath(parent);
        retireReplacedCopy(fresh);
        if (leftOver != nullptr)
        {
            *leftOver = fresh;
            return true;
        }
        removeTree(fresh);
        syncPath(parent);
        return true;
    }
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP)
    {
        error = "cannot exchange " + fresh.getFullPathName() + " and " + target.getFullPathName() + ": " + errnoText();
        return false;
    }
    // The file system cannot exchange two names: rename the old folder out of
    // the way first. recoverInterruptedSwaps handles a crash in between.
    const auto old = sibling(target, ".old");
    removeTree(old);
    if (!renamePath(target, old, 0))
    {
        error = "cannot rename " + target.getFullPathName() + ": " + errnoText();
        return false;
    }
    syncPath(parent);
    if (!renamePath(fresh, target, 0))
    {
        error = "cannot rename " + fresh.getFullPathName() + ": " + errnoText();
        renamePath(old, target, 0);
        syncPath(parent);
        return false;
    }
    syncPath(parent);
    retireReplacedCopy(old);
    removeTree(old);
    syncPath(parent);
    return true;
}

// Checks a folder against its manifest by the sizes of the listed files.
bool matchesManifestSizes(const juce::File& folder, const std::vector<FileRecord>& records)
{
    for (const auto& r : records)
    {
        const auto file = ordane::platform::fileBelow(folder, r.relativePath);
        if (!file.existsAsFile() || file.getSize() != r.size)
            return false;
    }
    return true;
}

bool isBefore(const struct timespec& a, const struct timespec& b)
{
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// One entry below a folder: its path relative to the folder ("/"
// separators, folders ending with "/") and, for a file, its status.
struct TreeEntry
{
    std::string relativePath;
    struct stat status {};
};

// The entries below the open folder `dirFd` (which this closes), in any
// order. False for anything copyTree would refuse (a link, a name with a line
// break) or anything that is neither a file nor a folder. Folders are told
// by the entry type the listing gives, so only files are asked their status.
bool listTree(int dirFd, const std::string& prefix, std::vector<TreeEntry>& entries)
{
    DIR* dir = ::fdopendir(dirFd);
    if (dir == nullptr)
    {
        ::close(dirFd);
        return false;
    }
    bool ok = true;
    while (ok)
    {
        errno = 0;
        const struct dirent* e = ::readdir(dir);
        if (e == nullptr)
        {
            ok = errno == 0;
            break;
        }
        const std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        if (name.find_first_of("\r\n") != std::string::npos)
        {
            ok = false;
            break;
        }
        TreeEntry entry;
        unsigned char type = e->d_type;
        if (type == DT_UNKNOWN || type == DT_REG)
        {
            if (::fstatat(::dirfd(dir), name.c_str(), &entry.status, AT_SYMLINK_NOFOLLOW) != 0)
            {
                ok = false;
                break;
            }
            type = S_ISDIR(entry.status.st_mode) ? DT_DIR : S_ISREG(entry.status.st_mode) ? DT_REG : DT_UNKNOWN;
        }
        if (type == DT_DIR)
        {
            entry.relativePath = prefix + name + "/";
            entries.push_back(entry);
            const int child = ::openat(::dirfd(dir), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            ok = child >= 0 && listTree(child, entry.relativePath, entries);
        }
        else if (type == DT_REG)
        {
            entry.relativePath = prefix + name;
            entries.push_back(entry);
        }
        else
        {
            ok = false;
        }
    }
    ::closedir(dir);
    return ok;
}

bool listTree(const juce::File& folder, std::vector<TreeEntry>& entries)
{
    const int fd = ::open(folder.getFullPathName().toRawUTF8(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    if (!listTree(fd, {}, entries))
        return false;
    std::sort(entries.begin(), entries.end(),
              [](const TreeEntry& a, const TreeEntry& b) { return a.relativePath < b.relativePath; });
    return true;
}

// Whether `backup` already holds what a copy of `workspace` would give, so
// that copying again would change nothing. It does when its manifest lists
// every file of the workspace (and the backup holds nothing else), each of
// the listed size in both folders, and no workspace file was written or
// changed since the manifest was written (its modification and change times
// lie strictly before the manifest's), nor any backup file after it. The
// change time cannot be set back by copying files with their times, and a
// change in the clock tick of the manifest's write counts as a change.
// Each folder is listed once and each file asked its status once.
// Reads until size bytes are in or the file ends (or fails); the count read.
size_t readUpTo(int fd, void* into, size_t size)
{
    auto* out = static_cast<char*>(into);
    size_t got = 0;
    while (got < size)
    {
        const ssize_t n = ::read(fd, out + got, size - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    return got;
}

int64_t nanoseconds(const struct timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; }

// The stamps of the files among the entries, in the entries' order.
std::vector<BackupManager::FileStamp> stampsOf(const std::vector<TreeEntry>& entries)
{
    std::vector<BackupManager::FileStamp> stamps;
    for (const auto& e : entries)
        if (e.relativePath.back() != '/')
            stamps.push_back({ e.relativePath, static_cast<uint64_t>(e.status.st_ino),
                               static_cast<int64_t>(e.status.st_size), nanoseconds(e.status.st_mtim),
                               nanoseconds(e.status.st_ctim) });
    return stamps;
}

// `stamps` receives the workspace's files as they were looked at (none when
// the workspace cannot be listed), whatever the answer.
bool isCurrentCopyOf(const juce::File& backup, const juce::File& workspace,
                     std::vector<BackupManager::FileStamp>& stamps)
{
    std::vector<TreeEntry> workspaceEntries, backupEntries;
    stamps.clear();
    if (!listTree(workspace, workspaceEntries))
        return false;
    stamps = stampsOf(workspaceEntries);
    if (!listTree(backup, backupEntries))
        return false;
    const auto manifest = std::find_if(backupEntries.begin(), backupEntries.end(),
                                       [](const TreeEntry& e) { return e.relativePath == kManifestName; });
    if (manifest == backupEntries.end())
        return false;
    const struct stat manifestStatus = manifest->status;
    // A manifest written later than the clock reads now was written before
    // the clock was set back: files written since may have earlier times than
    // it, so its times tell nothing.
    struct timespec now {};
    if (::clock_gettime(CLOCK_REALTIME, &now) != 0 || isBefore(now, manifestStatus.st_mtim))
        return false;

    // The manifest is read as it was listed: a file of that size.
    std::string text(static_cast<size_t>(std::max<off_t>(manifestStatus.st_size, 0)), '\0');
    {
        const int fd = ::open(backup.getChildFile(kManifestName).getFullPathName().toRawUTF8(),
                              O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            return false;
        const size_t got = readUpTo(fd, text.data(), text.size());
        ::close(fd);
        if (got != text.size())
            return false;
    }
    std::vector<FileRecord> records;
    if (!parseManifest(juce::String::fromUTF8(text.data(), static_cast<int>(text.size())), records))
        return false;
    backupEntries.erase(manifest);

    if (workspaceEntries.size() != backupEntries.size())
        return false;
    size_t files = 0;
    for (size_t i = 0; i < workspaceEntries.size(); ++i)
    {
        if (workspaceEntries[i].relativePath != backupEntries[i].relativePath)
            return false;
        files += workspaceEntries[i].relativePath.back() == '/' ? 0 : 1;
    }
    if (files != records.size())
        return false;
    auto statusOf = [](const std::vector<TreeEntry>& entries, const std::string& path) -> const struct stat* {
        const auto it = std::lower_bound(entries.begin(), entries.end(), path,
                                         [](const TreeEntry& e, const std::string& p) { return e.relativePath < p; });
        return it != entries.end() && it->relativePath == path ? &it->status : nullptr;
    };
    for (const auto& r : records)
    {
        const std::string path = r.relativePath.toStdString();
        const struct stat* w = statusOf(workspaceEntries, path);
        const struct stat* b = statusOf(backupEntries, path);
        if (w == nullptr || b == nullptr)
            return false;
        if (!S_ISREG(w->st_mode) || !S_ISREG(b->st_mode) || w->st_size != r.size || b->st_size != r.size)
            return false;
        if (!isBefore(w->st_mtim, manifestStatus.st_mtim) || !isBefore(w->st_ctim, manifestStatus.st_mtim)
            || isBefore(manifestStatus.st_mtim, b->st_ctim))
            return false;
    }
    return true;
}

bool isCompleteCopy(const juce::File& folder)
{
    std::vector<FileRecord> records;
    return folder.isDirectory() && readManifest(folder, records) && matchesManifestSizes(folder, records);
}
} // namespace

//==============================================================================
BackupManager::BackupManager(const juce::File& root)
    : rootFolder(root),
      openStateFile(root.getChildFile(kOpenStateName)),
      workspaceFolder(root.getChildFile(kWorkspaceName)),
      backupFolder(root.getChildFile(kBackupName))
{
}

BackupManager::~BackupManager() { finishRemoval(); }

const char* BackupManager::manifestName() { return kManifestName; }

void BackupManager::setStepHook(StepHook hook) { stepHook.store(hook); }

void BackupManager::finishRemoval()
{
    if (removal.joinable())
        removal.join();
}

bool BackupManager::backup()
{
    // A replaced copy still being removed goes first: its folder is the one
    // a new copy is made in.
    finishRemoval();
    if (backupHeld)
    {
        log("backup", "the backup is kept as it is: " + heldBecause + ", and the next start restores it again");
        return false;
    }
    if (!workspaceFolder.isDirectory())
        return true;
    // A folder that shows nothing (emptied outside the program while the
    // library was open, or unreadable) holds no database to copy: a copy of
    // it would replace the library by nothing. The next start restores the
    // backup in place of an empty folder.
    if (workspaceFolder.getNumberOfChildFiles(juce::File::findFilesAndDirectories, "*") == 0)
    {
        log("backup", "the workspace folder " + workspaceFolder.getFullPathName()
                          + " shows no files; the backup is kept as it is");
        return true;
    }
    // Nothing written since the last copy: a new copy would be the same.
    // Within a run, the files must also stand exactly as they did then.
    std::vector<FileStamp> stamps;
    if (isCurrentCopyOf(backupFolder, workspaceFolder, stamps) && (lastSeen.empty() || stamps == lastSeen))
    {
        lastSeen = std::move(stamps);
        return true;
    }
    lastSeen.clear();
    const auto temporary = sibling(backupFolder, ".tmp");
    if (!removeTree(temporary))
    {
        log("backup", "failure: cannot remove " + temporary.getFullPathName() + "; the previous backup is kept");
        return false;
    }
    std::vector<FileRecord> records;
    juce::String error;
    bool ok = copyTree(workspaceFolder, temporary, records, error) && writeManifest(temporary, records, error);
    juce::File replaced;
    if (ok)
        ok = swapIn(temporary, backupFolder, error, &replaced);
    if (!ok)
    {
        // A copy that was not swapped in may be complete all the same, and
        // one left behind (its removal fails, or a crash comes first) beside
        // no backup folder would be put back as the backup at the next start:
        // it loses its manifest first.
        retireReplacedCopy(temporary);
        removeTree(temporary);
        log("backup", "failure: " + error + "; the previous backup is kept");
        return false;
    }
    // The workspace as the check just saw it, which is what was copied:
    // nothing writes to it during a backup.
    lastSeen = std::move(stamps);
    if (replaced != juce::File())
    {
        // The new copy is complete and in place: the replaced one is only
        // left to be removed, which takes a while for large files and needs
        // no waiting for. Every later file operation of this object waits for
        // it first; a crash before it ends leaves a ".tmp" folder that
        // recoverInterruptedSwaps removes.
        const auto removeReplaced = [replaced, parent = backupFolder.getParentDirectory()] {
            removeTree(replaced);
            syncPath(parent);
        };
        try
        {
            removal = std::thread(removeReplaced);
        }
        catch (const std::system_error&)
        {
            removeReplaced();
        }
    }
    return true;
}

bool BackupManager::restore()
{
    finishRemoval();
    std::vector<FileRecord> records;
    if (!backupFolder.isDirectory())
        return false;
    if (!readManifest(backupFolder, records) || !matchesManifestSizes(backupFolder, records))
    {
        log("restore", "the backup " + backupFolder.getFullPathName() + " is not complete; nothing is restored");
        return false;
    }
    log("restore", juce::String(juce::CharPointer_UTF8("バックアップDB ")) + backupFolder.getFullPathName()
                       + juce::String(juce::CharPointer_UTF8(" を復元対象DB ")) + workspaceFolder.getFullPathName()
                       + juce::String(juce::CharPointer_UTF8(" に上書きします")));

    const auto temporary = sibling(workspaceFolder, ".tmp");
    juce::String error;
    bool ok = removeTree(temporary);
    if (!ok)
        error = "cannot remove " + temporary.getFullPathName();
    if (ok && ::mkdir(temporary.getFullPathName().toRawUTF8(), 0755) != 0)
    {
        error = "cannot create " + temporary.getFullPathName() + ": " + errnoText();
        ok = false;
    }
    // Copy exactly the files the manifest lists and check each against it.
    for (size_t i = 0; ok && i < records.size(); ++i)
    {
        const auto& r = records[i];
        const auto target = ordane::platform::fileBelow(temporary, r.relativePath);
        const auto parent = target.getParentDirectory();
        if (!parent.isDirectory() && !parent.createDirectory())
        {
            error = "cannot create " + parent.getFullPathName();
            ok = false;
            break;
        }
        int64_t size = 0;
        Fnv64 fnv;
        ok = copyFile(ordane::platform::fileBelow(backupFolder, r.relativePath), target, size, fnv, error);
        if (ok && (size != r.size || fnv.value != r.hash))
        {
            error = "the backup file " + r.relativePath + " does not match its manifest";
            ok = false;
        }
    }
    if (ok)
    {
        for (const auto& folder : temporary.findChildFiles(juce::File::findDirectories, true))
            syncPath(folder);
        step(Step::SyncFile);
        if (!syncPath(temporary))
        {
            error = "cannot sync " + temporary.getFullPathName() + ": " + errnoText();
            ok = false;
        }
    }
    if (ok)
        ok = swapIn(temporary, workspaceFolder, error);
    lastSeen.clear();
    if (!ok)
    {
        removeTree(temporary);
        // The backup is the last good copy of the library: nothing this run
        // does to the workspace may replace it.
        backupHeld = true;
        heldBecause = "it holds the library that could not be restored at start";
        log("restore", "failure: " + error + "; the workspace is left as it was and the backup is kept for the next "
                       "start");
        return false;
    }
    backupHeld = false;
    return true;
}

void BackupManager::holdBackup(const juce::String& because)
{
    finishRemoval();
    if (backupHeld)
        return;
    backupHeld = true;
    heldBecause = because.isNotEmpty()
                      ? because
                      : "the workspace could not be closed cleanly in this run, so its files may be inconsistent";
    log("backup", "the backup is held for the rest of this run: " + heldBecause);
}

int32_t BackupManager::readOpenState() const
{
    uint8_t bytes[4] = { 0, 0, 0, 0 };
    const int fd = ::open(openStateFile.getFullPathName().toRawUTF8(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    readUpTo(fd, bytes, sizeof bytes);
    ::close(fd);
    return static_cast<int32_t>(static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8
                                | static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24);
}

bool BackupManager::writeOpenState(int32_t value)
{
    auto fail = [&](const juce::String& why) {
        log("writeOpenState", "failure: " + why);
        return false;
    };
    const auto u = static_cast<uint32_t>(value);
    const uint8_t word[4] = { static_cast<uint8_t>(u), static_cast<uint8_t>(u >> 8), static_cast<uint8_t>(u >> 16),
                              static_cast<uint8_t>(u >> 24) };

    // A file that already holds its four bytes gets them rewritten in place:
    // one aligned write inside the first sector reaches the medium whole or
    // not at all, so the file reads as the old or the new value, and the
    // bytes after the first four stay as they are. One data sync makes it
    // durable, without the new inode and folder sync of a replacement.
    {
        const int fd = ::open(openStateFile.getFullPathName().toRawUTF8(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
        struct stat st {};
        if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 4)
        {
            step(Step::WriteData);
            const bool ok = writeAllAt(fd, word, sizeof word, 0) && ::fdatasync(fd) == 0;
            auto why = ok ? juce::String() : errnoText();
            if (::close(fd) != 0 && ok)
                why = errnoText();
            if (why.isNotEmpty())
                return fail("cannot write " + openStateFile.getFullPathName() + ": " + why);
            return true;
        }
        if (fd >= 0)
            ::close(fd);
    }

    // A missing or short file is made whole through a synced temporary file
    // and a rename.
    if (!rootFolder.isDirectory() && !rootFolder.createDirectory())
        return fail("cannot create " + rootFolder.getFullPathName());

    // The bytes after the first four stay as they are.
    juce::MemoryBlock content;
    if (openStateFile.existsAsFile())
    {
        std::string text;
        if (!readWholeFile(openStateFile, text))
            return fail("cannot read " + openStateFile.getFullPathName());
        content.append(text.data(), text.size());
    }
    if (content.getSize() < 4)
        content.setSize(4, true);
    auto* bytes = static_cast<uint8_t*>(content.getData());
    std::memcpy(bytes, word, sizeof word);

    // Whatever an earlier write left under the temporary's name goes first,
    // and the file is made new: a link there is never written through.
    const auto temporary = sibling(openStateFile, ".tmp");
    removeTree(temporary);
    const int fd = ::open(temporary.getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0)
        return fail("cannot create " + temporary.getFullPathName() + ": " + errnoText());
    step(Step::WriteData);
    bool ok = writeAll(fd, bytes, content.getSize()) && ::fsync(fd) == 0;
    const auto why = errnoText();
    ok = (::close(fd) == 0) && ok;
    if (!ok)
    {
        temporary.deleteFile();
        return fail("cannot write " + temporary.getFullPathName() + ": " + why);
    }
    if (!renamePath(temporary, openStateFile, 0))
    {
        const auto renameError = errnoText();
        temporary.deleteFile();
        return fail("cannot rename " + temporary.getFullPathName() + ": " + renameError);
    }
    syncPath(rootFolder);
    return true;
}

bool BackupManager::hasCompleteBackup() const { return isCompleteCopy(backupFolder); }

void BackupManager::recoverInterruptedSwaps()
{
    finishRemoval();
    // A backup swap that stopped between its two renames leaves no "qdxSub":
    // the new complete copy is in ".tmp", the previous one in ".old".
    const auto backupTemporary = sibling(backupFolder, ".tmp");
    const auto backupOld = sibling(backupFolder, ".old");
    if (!backupFolder.exists())
    {
        for (const auto& candidate : { backupTemporary, backupOld })
        {
            if (isCompleteCopy(candidate) && renamePath(candidate, backupFolder, 0))
            {
                log("recover", "the backup " + candidate.getFullPathName() + " is put back as " + backupFolder.getFullPathName());
                syncPath(rootFolder);
                break;
            }
        }
    }
    // A restore that stopped between its two renames leaves no "qdxWork":
    // the previous workspace is in ".old" and is put back; the open state
    // still says 1, so the restore runs again.
    const auto workspaceTemporary = sibling(workspaceFolder, ".tmp");
    const auto workspaceOld = sibling(workspaceFolder, ".old");
    if (!workspaceFolder.exists() && workspaceOld.isDirectory() && renamePath(workspaceOld, workspaceFolder, 0))
    {
        log("recover", "the workspace " + workspaceOld.getFullPathName() + " is put back as " + workspaceFolder.getFullPathName());
        syncPath(rootFolder);
    }
    for (const auto& leftover : { backupTemporary, backupOld, workspaceTemporary, workspaceOld })
        if (!removeTree(leftover))
            log("recover", "cannot remove " + leftover.getFullPathName());
    const auto stateTemporary = sibling(openStateFile, ".tmp");
    if (stateTemporary.existsAsFile())
        stateTemporary.deleteFile();
}

juce::File moveFolderAside(const juce::File& folder)
{
    const auto stamp = juce::Time::getCurrentTime().formatted("%Y%m%d-%H%M%S");
    auto target = sibling(folder, ".broken-" + stamp);
    for (int n = 2; target.exists(); ++n)
        target = sibling(folder, ".broken-" + stamp + "-" + juce::String(n));
    // Without RENAME_NOREPLACE on this file system, a plain rename to the
    // name just found free.
    if (!renamePath(folder, target, RENAME_NOREPLACE) && (errno != EINVAL || target.exists() || !renamePath(folder, target, 0)))
    {
        log("moveAside", "failure: cannot rename " + folder.getFullPathName() + ": " + errnoText());
        return {};
    }
    syncPath(folder.getParentDirectory());
    log("moveAside", folder.getFullPathName() + " cannot be used and was moved to " + target.getFullPathName());
    return target;
}

//==============================================================================
void clearCollectionFolders(const juce::File& rootFolder)
{
    for (const char* name : { ".CRATE", ".PLAYLIST", ".HISTORY", ".RECENT" })
    {
        const auto folder = rootFolder.getChildFile(name);
        if (folder.exists())
            folder.deleteRecursively(false);
    }
}
