/*
 * Puts a tag record into its empty state; the constructor relies on clear(), so a newly added
 * field needs its reset there too.
 */
#include "track/TrackTagInfo.h"

TrackTagInfo::TrackTagInfo()
{
    clear();
}

void TrackTagInfo::clear()
{
    title.clear();
    artist.clear();
    album.clear();
    genre.clear();
    year.clear();
    bpm.clear();
    comment.clear();
    trackNumber.clear();
    fullPath.clear();
    key.clear();
    playCount.clear();
    dateAdded.clear();
    duration.clear();
    bitRate.clear();
    label.clear();
    picture.reset();
    trackId = 0;
    iTunesTrackId = 0;
    playerId = 0;
    seratoMarkers.reset();
}
