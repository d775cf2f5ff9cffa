#pragma once
// Reader of the Serato library that a disk carries in its "_Serato_" folder:
// the track database "database V2" and the crates listed in "neworder.pref".
// Everything is read into memory once; damaged files give an empty or
// partial library and a diagnostic line on standard error, never an
// exception.

#include "library/SeratoMarkers.h"

#include <juce_core/juce_core.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

namespace SeratoDB
{
class Database;

// The exception of the marker readers. It never leaves parseSeratoGeobFrame
// or parseSeratoMp4Atom, which turn it into the result false.
class DataError : public std::runtime_error
{
public:
    DataError();
};

// One chunk of a chunk stream: a four-character tag, a big-endian 32-bit
// payload length and the payload. Tags beginning with 'o' are containers
// whose payload is a sequence of chunks; a container keeps its children
// rather than a second copy of their bytes, so its own payload is empty.
class Chunk
{
public:
    // Deepest container nesting read; deeper data count as damaged.
    static constexpr int maxDepth = 8;

    // Reads one chunk at data[pos] that must end at or before `end`, with its
    // children when it is a container. Returns null when a length passes its
    // container or the nesting is too deep; pos then is unspecified.
    // bigEndianText says how the stream's texts are ordered (see
    // getPayloadAsText).
    static std::shared_ptr<Chunk> read(const uint8_t* data, size_t& pos, size_t end,
                                       bool bigEndianText, int depth = 0);

    juce::String getTag() const;
    uint32_t getLength() const { return length; }
    const std::vector<uint8_t>& getPayload() const { return payload; }
    const std::vector<std::shared_ptr<Chunk>>& getChildren() const { return children; }
    bool isContainer() const { return tag[0] == 'o'; }

    // The payload read as UTF-16 code units and converted; the byte order is
    // the one of the stream the chunk was read from.
    juce::String getPayloadAsText() const;

    // The first child whose tag equals `childTag`, or null.
    std::shared_ptr<Chunk> getChild(const juce::String& childTag) const;

    // Chooses the text byte order of a stream from its version chunk: little
    // endian unless the version text shows its zero high bytes first.
    static bool looksBigEndian(const uint8_t* text, size_t size);

private:
    char tag[4] = { 0, 0, 0, 0 };
    uint32_t length = 0;
    std::vector<uint8_t> payload;
    std::vector<std::shared_ptr<Chunk>> children;
    bool bigEndianText = false;
};

// One track of the library.
class SeratoFile
{
public:
    SeratoFile(std::shared_ptr<Chunk> chunk, std::weak_ptr<Database> database);

    // The child chunk with that tag as text when the tag begins with 'p', 't'
    // or 'v'; otherwise (or when absent) empty and found is false.
    juce::String getField(const juce::String& fieldTag, bool& found) const;
    juce::String getField(const juce::String& fieldTag) const;

    // "pfil": the track's file path as stored.
    juce::String getPath() const { return getField("pfil"); }

    const std::shared_ptr<Chunk>& getChunk() const { return chunk; }
    std::weak_ptr<Database> getDatabase() const { return database; }

private:
    std::shared_ptr<Chunk> chunk;
    std::weak_ptr<Database> database;
};

// One crate, with its sub-crates and its tracks in file order.
class SeratoCrate
{
public:
    SeratoCrate(const juce::String& name, const juce::String& path, std::weak_ptr<Database> database);

    // Reads the crate file and appends the tracks it names that the database
    // holds.
    void read();

    // The same for a crate file already in memory.
    void readData(const void* data, size_t size);

    const juce::String& getName() const { return name; }
    const juce::String& getPath() const { return path; }
    std::weak_ptr<Database> getDatabase() const { return database; }
    const std::vector<std::shared_ptr<SeratoCrate>>& getChildren() const { return children; }
    const std::vector<std::shared_ptr<SeratoFile>>& getTracks() const { return tracks; }

private:
    friend class Database;

    juce::String path; // UTF-8 path of the crate file
    juce::String name;
    std::weak_ptr<Database> database;
    std::vector<std::shared_ptr<SeratoCrate>> children;
    std::vector<std::shared_ptr<SeratoFile>> tracks;
};

// The library of one root: its tracks and its top-level crates.
class Database
{
public:
    // Makes a database and loads the library of `root` into it: an empty root
    // stands for the user's music folder.
    static std::shared_ptr<Database> create(const juce::String& root);

    // Makes a database of the tracks of a "database V2" file already in
    // memory; no crates are read. `source` names the data in diagnostics.
    static std::shared_ptr<Database> createFromData(const void* data, size_t size,
                                                    const juce::String& source = "database V2");

    const juce::String& getRoot() const { return root; }
    const std::vector<std::shared_ptr<SeratoFile>>& getTracks() const { return tracks; }
    const std::vector<std::shared_ptr<SeratoCrate>>& getCrates() const { return crates; }

    // The first track whose "pfil" text equals `path`, or null.
    std::shared_ptr<SeratoFile> findTrack(const juce::String& path) const;

private:
    Database() = default;
    void load(const juce::String& rootText);
    void loadFolder(const juce::String& folder);
    bool loadTracks(const uint8_t* data, size_t size, const juce::String& source);
    void loadCrates(const juce::String& folder);

    std::weak_ptr<Database> self;
    juce::String root;
    std::vector<std::shared_ptr<SeratoFile>> tracks;
    std::vector<std::shared_ptr<SeratoCrate>> crates;
    std::unordered_map<std::string, size_t> trackByPath; // first track of each "pfil"
};

class SeratoDatabase
{
public:
    explicit SeratoDatabase(std::shared_ptr<Database> db) : database(std::move(db)) {}
    const std::shared_ptr<Database>& getDatabase() const { return database; }

private:
    std::shared_ptr<Database> database;
};

class SeratoManagerPrivate
{
};

class SeratoManager
{
public:
    SeratoManager() : d(std::make_shared<SeratoManagerPrivate>()) {}

private:
    std::shared_ptr<SeratoManagerPrivate> d;
};

// The lines of a "neworder.pref" file, without their line feeds. The text is
// big-endian UTF-16 as written; a file that starts with '[' in little-endian
// order, or with a byte-order mark, is read in the order it shows.
std::vector<juce::String> readNeworderLines(const void* data, size_t size);

// The text form of a UTF-16 buffer; odd trailing bytes are ignored and
// unpaired surrogates become U+FFFD.
juce::String utf16ToString(const uint8_t* data, size_t size, bool bigEndian);
} // namespace SeratoDB

// Loads the Serato library of a drive root; "/" means the user's music folder.
std::shared_ptr<SeratoDB::SeratoDatabase> openSeratoLibrary(const juce::String& root);

std::shared_ptr<SeratoDB::SeratoManager> makeSeratoManager();
