// Round completion, cache reload and threshold evaluation of UniDataDevice.
#pragma once

template <typename Record, typename Base, int DataKind>
void UniDataDevice<Record, Base, DataKind>::RoundDone()
{
    throw std::logic_error("not implemented");
}

template <typename Record, typename Base, int DataKind>
bool UniDataDevice<Record, Base, DataKind>::LoadFromCache(const unsigned char*, int)
{
    throw std::logic_error("not implemented");
}

template <typename Record, typename Base, int DataKind>
void UniDataDevice<Record, Base, DataKind>::CheckSignalThresholdMap(ThresholdTable&, bool)
{
    throw std::logic_error("not implemented");
}

template <typename Record, typename Base, int DataKind>
bool UniDataDevice<Record, Base, DataKind>::CheckAOReport(const std::string&, const std::string&,
                                                          float)
{
    throw std::logic_error("not implemented");
}
