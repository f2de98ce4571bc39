/*
 * Hashes a batch item by folding its path, operation and payload into one running seed, where the
 * order of folding affects the result.
 */
#include "DurudEzovoz/Batch/BatchItem.h"

namespace {

void combine(std::size_t& seed, std::size_t value) {
    seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

} // namespace

std::size_t std::hash<DurudEzovoz::BatchItem>::operator()(const DurudEzovoz::BatchItem& item) const noexcept {
    using namespace DurudEzovoz;
    std::hash<std::string_view> text;
    std::size_t seed = text(item.url.native());
    // Tells apart operations without a payload: Read folds in 0 and Strip 2, so they differ on one
    // path.
    combine(seed, item.operation.index());
    if (const auto* e = std::get_if<BatchOperations::ExportChapters>(&item.operation)) {
        combine(seed, text(toString(e->format)));
        combine(seed, text(e->outputURL.native()));
    } else if (const auto* i = std::get_if<BatchOperations::ImportChapters>(&item.operation)) {
        combine(seed, text(i->text));
        combine(seed, text(toString(i->format)));
    }
    return seed;
}
