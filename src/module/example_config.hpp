// The example configuration: the local stand-in service in crypto mode 3,
// with the stand-in's development public key. Both are settings: a real host
// passes its own service URL and key to 初始化.
#pragma once

namespace keltra {

inline constexpr char kExampleServiceUrl[] = "http://127.0.0.1:8787/Api?AppId=10003";

inline constexpr char kExamplePublicKey[] =
    "-----BEGIN PUBLIC KEY-----\n"
    "MIGfMA0GCSqGSIb3DQEBAQUAA4GNADCBiQKBgQDPwChHqHeSXwh1Ax/5fwtZlD5F\n"
    "uvL4Xx0sgpI4KoXHWoHdJvchI3eOwjzA3iOgE2mdSiI59BPrtAELRGTslspNJ02J\n"
    "hOxnleQwMkRvBC0H8bMyscl6BQA5KtwZWnOqZ1J6wYVm1tUxS/+5YOAi30yHnrf2\n"
    "31nWePXUf1pA/eTTxwIDAQAB\n"
    "-----END PUBLIC KEY-----";

inline constexpr long kExampleCryptoType = 3;

// Registration's "SuperPassWord"; the host assigns its own before registering.
inline constexpr char kInitialSuperPassword[] = "";

}  // namespace keltra
