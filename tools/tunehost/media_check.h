// What tunehost will touch: a regular file whose name and content both say audio, video
// or image. File names come from mail attachments and decoded news articles, so from peers.
#pragma once

#include <optional>
#include <string>

enum class MediaKind { Audio, Video, Image };

struct MediaFile {
    std::string path;  // absolute, symbolic links resolved
    MediaKind kind;
};

// The name as sent in a 256-byte field: it must end inside the field (a longer one is
// refused, never cut, since a cut name names another file).
std::optional<std::string> name_in_field(const char* field, std::size_t size);
// The checked media file, or nothing.
std::optional<MediaFile> check_media_file(const std::string& name);
