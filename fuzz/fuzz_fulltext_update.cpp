// Updates, deletes, inserts and searches rows of a full-text index, over
// blocks that the fuzz input may have overwritten in places.
//
// A workspace with one full-text index of two fields over 300 rows is built
// once (texts of three letters, so that each gram's posting list runs over
// several overflow blocks, and some are short enough to stay inline); each
// input starts again from a copy of its files. The input:
//   byte 0      number of patches p (taken modulo 9)
//   5 x p bytes {file, offset bytes 0-2 little-endian, value}: the byte at
//               offset (modulo the file's length) of the file (modulo the
//               number of files) is set to value
//   the rest    operations, two bytes each {operation, argument}: update a
//               row (delete of its texts, then insert of new ones under the
//               same row id), search, delete or insert a row, sync
// Without patches the index must answer every search exactly as a brute
// force over the texts it was given; the run stops at the first difference.
// With patches nothing may crash or read or write out of bounds.
#include "kelta.h"
#include "qdx.h"
#include "tests/support/QdxTestSupport.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace
{
constexpr int kRows = 300;
constexpr int kFields = 2;

struct Row
{
    bool present = false;
    std::string field[kFields];
};

struct Saved
{
    std::string path;
    std::vector<uint8_t> bytes;
};

std::string workspacePath;
std::vector<Row> builtRows;
std::vector<Saved> files;

// A small generator, seeded by the input, for the texts of an update.
struct Rng
{
    uint32_t s;
    uint32_t next()
    {
        s = s * 1664525u + 1013904223u;
        return s >> 8;
    }
};

std::string textOf(Rng& r, int maxLength)
{
    std::string t;
    const int n = static_cast<int>(r.next() % static_cast<uint32_t>(maxLength + 1));
    for (int i = 0; i < n; ++i) t.push_back(static_cast<char>('a' + r.next() % 3));
    return t;
}

int insertRow(QdxIndex* idx, uint32_t id, const Row& row)
{
    const void* keys[kFields + 1] = { row.field[0].c_str(), row.field[1].c_str(), nullptr };
    return qdx_ins_dat(idx, keys, &id, 0);
}

int deleteRow(QdxIndex* idx, uint32_t id, const Row& row)
{
    const void* keys[kFields + 1] = { row.field[0].c_str(), row.field[1].c_str(), nullptr };
    return qdx_del_dat(idx, keys, &id);
}

// The row ids a search of `text` gives, in order; false when it fails.
bool search(QdxIndex* idx, const std::string& text, std::vector<uint32_t>& out)
{
    out.clear();
    QdxCursor* cur = qdx_pre_ftc(idx, text.c_str(), nullptr);
    if (cur == nullptr) return false;
    bool ok = qdx_exe_cur(cur) == 0;
    while (ok && qdx_mov_cur(cur, QDX_MOVE_NEXT) == 1)
    {
        const void* id = nullptr;
        int width = 0;
        if (qdx_get_dat(cur, &id, &width) != 0 || id == nullptr || width != 4) break;
        uint32_t v = 0;
        std::memcpy(&v, id, 4);
        out.push_back(v);
    }
    qdx_cls_cur(cur);
    return ok;
}

std::vector<uint32_t> bruteForce(const std::vector<Row>& rows, const std::string& text)
{
    std::vector<uint32_t> ids;
    for (int i = 0; i < kRows; ++i)
    {
        const Row& r = rows[static_cast<size_t>(i)];
        if (!r.present) continue;
        for (const auto& f : r.field)
            if (f.find(text) != std::string::npos)
            {
                ids.push_back(static_cast<uint32_t>(i + 1));
                break;
            }
    }
    return ids;
}

void build()
{
    const FileDriverEntry driver = qdxtest::makeFioDriver();
    if (qdx_ini_drv(&driver, 1) != 0) std::abort();
    const std::string root = qdxtest::makeFolderRemovedAtExit("/tmp/fuzz_fulltext_XXXXXX");
    if (root.empty()) std::abort();
    workspacePath = root + "/ws/";
    const QdxWorkspaceInfo info = qdxtest::workspaceInfo(4096, 8, QDX_LANG_UTF8);
    if (qdx_cre_wks(workspacePath.c_str(), &info, "fio") != 0) std::abort();
    QdxWorkspace* ws = qdx_opn_wks(workspacePath.c_str(), nullptr, "fio");
    if (ws == nullptr) std::abort();
    // The row-id chain overflow store, which updates rewrite in place.
    const QdxIndexInfo def = qdxtest::fullTextInfo(2, kFields, 4, 0);
    if (qdx_cre_idx(ws, "ft", &def) != 0) std::abort();
    QdxIndex* idx = qdx_opn_idx(ws, "ft", 0);
    if (idx == nullptr) std::abort();
    Rng rng { 12345 };
    builtRows.assign(kRows, Row {});
    for (int i = 0; i < kRows; ++i)
    {
        Row& r = builtRows[static_cast<size_t>(i)];
        r.present = true;
        r.field[0] = textOf(rng, 24);
        r.field[1] = textOf(rng, 8);
        if (insertRow(idx, static_cast<uint32_t>(i + 1), r) != 0) std::abort();
    }
    if (qdx_cls_idx(idx) != 0 || qdx_cls_wks(ws) != 0) std::abort();
    for (const auto& entry : std::filesystem::directory_iterator(workspacePath))
    {
        Saved s;
        s.path = entry.path().string();
        const int fd = ::open(s.path.c_str(), O_RDONLY);
        if (fd < 0) std::abort();
        s.bytes.resize(static_cast<size_t>(entry.file_size()));
        if (::pread(fd, s.bytes.data(), s.bytes.size(), 0) != static_cast<ssize_t>(s.bytes.size())) std::abort();
        ::close(fd);
        files.push_back(std::move(s));
    }
    std::sort(files.begin(), files.end(), [](const Saved& a, const Saved& b) { return a.path < b.path; });
}

// Puts every file back as built (a run may have grown or created files).
void restore()
{
    std::set<std::string> known;
    for (const Saved& s : files)
    {
        known.insert(s.path);
        const int fd = ::open(s.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || ::pwrite(fd, s.bytes.data(), s.bytes.size(), 0) != static_cast<ssize_t>(s.bytes.size()))
            std::abort();
        ::close(fd);
    }
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(workspacePath, ec))
        if (known.count(entry.path().string()) == 0) std::filesystem::remove(entry.path(), ec);
}

void patch(const std::string& path, uint32_t offset, uint8_t value)
{
    const int fd = ::open(path.c_str(), O_WRONLY);
    if (fd < 0) return;
    (void) ::pwrite(fd, &value, 1, static_cast<off_t>(offset));
    ::close(fd);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (files.empty()) build();
    if (size < 1) return 0;
    restore();
    size_t at = 0;
    const int patches = data[at++] % 9;
    for (int p = 0; p < patches && at + 5 <= size; ++p, at += 5)
    {
        const Saved& f = files[data[at] % files.size()];
        if (f.bytes.empty()) continue;
        const uint32_t offset = data[at + 1] | (data[at + 2] << 8) | (static_cast<uint32_t>(data[at + 3]) << 16);
        patch(f.path, offset % static_cast<uint32_t>(f.bytes.size()), data[at + 4]);
    }
    const bool exact = patches == 0;

    QdxWorkspace* ws = qdx_opn_wks(workspacePath.c_str(), nullptr, "fio");
    if (ws == nullptr) return 0;
    QdxIndex* idx = qdx_opn_idx(ws, "ft", 0);
    if (idx == nullptr)
    {
        qdx_cls_wks(ws);
        return 0;
    }
    std::vector<Row> rows = builtRows;
    std::vector<uint32_t> found;
    for (; at + 2 <= size; at += 2)
    {
        const uint8_t op = data[at];
        const uint8_t arg = data[at + 1];
        Rng rng { static_cast<uint32_t>(op) << 8 | arg };
        const int i = static_cast<int>((arg * 7u + op) % kRows);
        Row& row = rows[static_cast<size_t>(i)];
        const uint32_t id = static_cast<uint32_t>(i + 1);
        switch (op % 5)
        {
            case 0:
            case 1:
            {
                // An update: one field or both, the same text again or another.
                if (!row.present) break;
                Row changed = row;
                if (op & 0x10) changed.field[0] = textOf(rng, 24);
                if (op & 0x20) changed.field[1] = textOf(rng, 8);
                const int removed = deleteRow(idx, id, row);
                if (exact && removed != 0) std::abort();
                if (removed != 0) break;
                row.present = false;
                if (insertRow(idx, id, changed) == 0)
                    row = changed, row.present = true;
                else if (exact)
                    std::abort();
                break;
            }
            case 2:
            {
                const std::string text = textOf(rng, 4);
                if (text.empty()) break;
                const bool ok = search(idx, text, found);
                if (exact && (!ok || found != bruteForce(rows, text)))
                {
                    std::fprintf(stderr, "search \"%s\" differs from the rows\n", text.c_str());
                    std::abort();
                }
                break;
            }
            case 3:
                if (row.present)
                {
                    const int removed = deleteRow(idx, id, row);
                    if (exact && removed != 0) std::abort();
                    if (removed == 0) row.present = false;
                }
                else
                {
                    row.field[0] = textOf(rng, 24);
                    row.field[1] = textOf(rng, 8);
                    const int added = insertRow(idx, id, row);
                    if (exact && added != 0) std::abort();
                    row.present = added == 0;
                }
                break;
            default:
                if (qdx_syn_cch(ws) != 0 && exact) std::abort();
                break;
        }
    }
    qdx_cls_idx(idx);
    qdx_cls_wks(ws);
    return 0;
}
