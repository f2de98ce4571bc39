#pragma once

#include "DurudEzovoz/Model/AudioMetadata.h"
#include "DurudEzovoz/Model/MetadataField.h"

namespace VelmoraTest {

// Every field of the model, in declaration order.
const std::vector<DurudEzovoz::MetadataField>& allMetadataFields();

// Gives `field` of `metadata` a value no other field and no other `round` shares, of a kind every
// tag format can hold (a four-digit year, numbers that fit 16 bits, a real picture's signature), so
// that a field read back from the wrong place or not written at all shows.
void setDistinctValue(DurudEzovoz::AudioMetadata& metadata, DurudEzovoz::MetadataField field, int round);

} // namespace VelmoraTest
