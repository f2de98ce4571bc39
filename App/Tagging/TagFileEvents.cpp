/*
 * Sends a changed file's path, as bytes, to listeners through one never-deleted object.
 */
#include "App/Tagging/TagFileEvents.h"

TagFileEvents& TagFileEvents::shared() {
    static TagFileEvents* instance = new TagFileEvents;
    return *instance;
}

void TagFileEvents::announce(const std::filesystem::path& file) {
    emit tagsChanged(QByteArray::fromStdString(file.native()));
}
