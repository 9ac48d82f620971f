#pragma once
// The song archive layer: unpacks a song archive "Music2/<id>.zip" of the installation
// folder into the play folder for the audio engine and the RTMP server.
//
// Archive format: at its root "track0.mp3" and "track1.mp3" (the two versions of the song)
// and, optionally, "mv.flv" (the music video). Nothing else is read; other entries are
// ignored, so an entry name can never lead outside the play folder.
#include <cstdint>
#include <string>

extern "C" {

// Slot 0: (archive text, track 1 out, track 0 out, MV file out, result out). The archive
// text is the song id (letters, digits, '_' and '-'; a trailing ".zip" is dropped). Outputs:
// the full paths of "<id>-1.mp3" and "<id>-0.mp3" in the play folder, the MV stream name
// "<id>" ("" without "mv.flv"), id lower-cased; the result for the movie is
// <string><return value="true"/></string>, or value="false" with an "errormsg" child and
// empty outputs.
struct Q507ZipFunctionTable {
    void (*UnpackSong)(const std::string& archive, std::string* track1, std::string* track0, std::string* mvFile,
                       std::string* result);
};

// The table (static, the same address on every call).
const Q507ZipFunctionTable* KO_ZipLibsFunc();
}

namespace tav {

// The largest file taken out of an archive.
inline constexpr uint64_t kSongEntryCap = 256ull << 20;

struct SongFiles {
    std::string track1, track0, mvFile;
    std::string result;  // the reply text for the movie
    bool ok = false;
};

// What slot 0 does, with the folders and the cap given: archive from
// "<installFolder>/Music2/<id>.zip", files into playFolder (created when missing).
SongFiles UnpackSongArchive(const std::string& archive, const std::string& installFolder,
                            const std::string& playFolder, uint64_t entryCap = kSongEntryCap);

// The song id of an archive text, or "" when the text is refused.
std::string SongIdOf(const std::string& archive);

}  // namespace tav
