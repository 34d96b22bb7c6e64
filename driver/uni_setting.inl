// Configuration of UniDataDevice: the alarm mode and its alarm definitions.
#pragma once

template <typename Record, typename Base, int DataKind>
int UniDataDevice<Record, Base, DataKind>::InitSetting(const Json::Value& config)
{
    stampDataId();
    // The alarm-mode steps are not built yet; the host's own setting comes last.
    return Base::InitSetting(config);
}
