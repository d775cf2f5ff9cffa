// A simple in-memory model of what a library holds for each track, which
// tests compare a library database with: a track as its registration stores
// it, its keyword fields, and the number tables with the field each files.
#pragma once

#include <juce_core/juce_core.h>

#include "library/QdxSchema.h"
#include "track/TrackTagInfo.h"

#include <array>
#include <cstdint>

namespace librarytest
{
struct ModelTrack
{
    juce::String title, artist, album, genre, comment, key, label, folder, fileName;
    juce::String filedPath; // the full path as the path index files it
    uint32_t bpm = 0, year = 0, trackNumber = 0, playCount = 0, duration = 0, bitRate = 0;
    uint32_t memo = 1, isFile = 1;
};

// A track as registering this record stores it: the value texts trimmed, the
// path split into folder and file name at its last backslash (no folder when
// it has none), an empty title taken from the file name without its
// extension (empty when it has none).
inline ModelTrack modelOf(const TrackTagInfo& r)
{
    ModelTrack m;
    m.folder = r.fullPath.containsChar('\\') ? r.fullPath.upToLastOccurrenceOf("\\", true, false) : juce::String();
    m.fileName = r.fullPath.fromLastOccurrenceOf("\\", false, false);
    m.filedPath = r.fullPath;
    m.title = r.title.isNotEmpty()             ? r.title
              : m.fileName.containsChar('.') ? m.fileName.upToLastOccurrenceOf(".", false, false)
                                             : juce::String();
    m.artist = r.artist.trim();
    m.album = r.album.trim();
    m.genre = r.genre.trim();
    m.comment = r.comment.trim();
    m.key = r.key.trim();
    m.label = r.label.trim();
    m.bpm = static_cast<uint32_t>(r.bpm.getIntValue());
    m.year = static_cast<uint32_t>(r.year.getIntValue());
    m.trackNumber = static_cast<uint32_t>(r.trackNumber.getIntValue());
    return m;
}

// The eight fields a keyword search looks in, as it compares them. The file
// name is what follows the last separator of the path as it reads back (the
// folder and the file name, "/" taken as "\\").
inline std::array<juce::String, 8> keywordFields(const ModelTrack& m)
{
    const auto fileName = (m.folder + m.fileName).replaceCharacter('/', '\\').fromLastOccurrenceOf("\\", false, false);
    return { m.title.toLowerCase(),   m.genre.toLowerCase(), m.artist.toLowerCase(), m.album.toLowerCase(),
             m.comment.toLowerCase(), m.key.toLowerCase(),   m.label.toLowerCase(),  fileName.toLowerCase() };
}

// A number as a track record shows it: 0 is shown as nothing.
inline juce::String numberText(uint32_t n) { return n == 0 ? juce::String() : juce::String(n); }

// The number tables and the field of a track each files it under.
const struct NumberTable
{
    QdxIndexId table;
    uint32_t ModelTrack::*field;
} kNumberTables[] = { { QdxIndexId::BPM_TBL, &ModelTrack::bpm },
                      { QdxIndexId::PBC_TBL, &ModelTrack::playCount },
                      { QdxIndexId::RYR_TBL, &ModelTrack::year },
                      { QdxIndexId::DRT_TBL, &ModelTrack::duration },
                      { QdxIndexId::TRN_TBL, &ModelTrack::trackNumber },
                      { QdxIndexId::BTR_TBL, &ModelTrack::bitRate } };
} // namespace librarytest
