#pragma once
// The text member of a tag record that holds a field, by field code; null
// for the picture and unknown codes. Serves both a record being filled and a
// record being written (const).
#include "track/AId3V.h"
#include "track/TrackTagInfo.h"

#include <type_traits>

template <typename Record>
auto tagFieldText(Record& r, int code) -> decltype(&r.title)
{
    static_assert(std::is_same_v<std::remove_const_t<Record>, TrackTagInfo>);
    switch (code)
    {
        case TagFieldCode::title: return &r.title;
        case TagFieldCode::artist: return &r.artist;
        case TagFieldCode::album: return &r.album;
        case TagFieldCode::bpm: return &r.bpm;
        case TagFieldCode::genre: return &r.genre;
        case TagFieldCode::year: return &r.year;
        case TagFieldCode::trackNumber: return &r.trackNumber;
        case TagFieldCode::comment: return &r.comment;
        case TagFieldCode::key: return &r.key;
        case TagFieldCode::label: return &r.label;
        default: return nullptr;
    }
}
