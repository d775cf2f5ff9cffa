#pragma once
// Whether a track is already registered in another database (the library or
// a target drive's database), found by the path the track would have there
// and by its tags (title, and artist and album less trailing white space).
#include "track/TrackTagInfo.h"

class QdxApplication;

// The id of the track in `database` that is the same as `track`, or 0 (also
// when a track is found under the path but its tags differ).
//
// First key: on a target database the path the track gets in the target's
// music folder ("ODJ_MUSIC" layout), without the drive; elsewhere, with the
// track table's automatic backup on, the path it gets in the database
// folder's music folder; otherwise its own path. When the first key finds
// nothing, the second key is the track's own path (without its drive on a
// target database).
int checkSamekeyOfQdx(const TrackTagInfo& track, QdxApplication& database);

// The same with the automatic-backup option given instead of read from the
// track table.
int checkSamekeyOfQdx(const TrackTagInfo& track, QdxApplication& database, bool autoBackupOn);

// checkSamekeyOfQdx of the record of track `id` of `source`, in
// `destination`.
int checkSamekeyById(QdxApplication& source, QdxApplication& destination, int id);
