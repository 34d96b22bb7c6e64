/*
 * Binds one output's name to the history store and passes its position calls through. The
 * constructor registers the name, so the later calls concern an output the store knows. The store
 * is held by reference and must outlive this object.
 */
#include "tools/sinks/delivery.h"

namespace velko_sinks {

DeliveryPositions::DeliveryPositions(velko_store::HistoryStore& store, std::string output)
    : store_(store), output_(std::move(output))
{
    // Uses the member, because the parameter was moved from and may no longer hold the name.
    store_.addOutput(output_);
}

velko_store::HistoryIdentity DeliveryPositions::file() const
{
    return store_.identity();
}

Delivered DeliveryPositions::load(std::uint32_t dataId) const
{
    const auto d = store_.delivered(output_, dataId);
    return Delivered{d.row, d.aheadFrom, d.aheadTo};
}

bool DeliveryPositions::record(velko_store::HistoryIdentity file, std::uint32_t dataId,
                               const Delivered& d)
{
    return store_.acknowledge(output_, file, dataId, d.upTo, d.aheadFrom, d.aheadTo);
}

std::uint64_t DeliveryPositions::trimmed(std::uint32_t dataId) const
{
    return store_.trimmedUndelivered(output_, dataId);
}

std::map<std::uint32_t, std::uint64_t> DeliveryPositions::takeTrimmed()
{
    return store_.takeTrimmed(output_);
}

}  // namespace velko_sinks
