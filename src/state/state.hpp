// The module state: what is fixed for the life of the module (interned names,
// the key type, the OpenSSL algorithm objects) and the transport's kept
// channels. Everything a call uses that a host may change is looked up by name
// when the call runs, never kept here.
#pragma once

#include "crypto/algorithms.hpp"
#include "http/channel_pool.hpp"
#include "py/ref.hpp"

namespace keltra {

// kt_user_login's default Tag, for its interned name and its text signature.
#define KELTRA_DEFAULT_TAG "暂时没有动态标记"

// X(field, text): every interned name the module uses.
#define KELTRA_NAMES(X)                                   \
    X(json, "json")                                       \
    X(traceback, "traceback")                             \
    X(logger, "logger")                                   \
    X(dumps, "dumps")                                     \
    X(loads, "loads")                                     \
    X(format_exc, "format_exc")                           \
    X(upper, "upper")                                     \
    X(g_softPara, "g_softPara")                           \
    X(g_soft, "g_soft")                                   \
    X(g_user, "g_user")                                   \
    X(aes_util, "aes_util")                               \
    X(rsa_util, "rsa_util")                               \
    X(rsa_api_list, "rsa_api_list")                       \
    X(super_password, "super_password")                   \
    X(md5_encrypt, "md5_encrypt")                         \
    X(decrypt_with_public_key, "decrypt_with_public_key") \
    X(kt_post, "__kt_post")                               \
    X(kt_init, "kt_init")                                 \
    X(kt_heart_beat, "kt_heart_beat")                     \
    X(initialise, "初始化")                               \
    X(app_config, "app_config")                           \
    X(url, "url")                                         \
    X(sid, "sid")                                         \
    X(cryptoType, "cryptoType")                           \
    X(key_store, "_key")                                  \
    X(autoHeartBeat, "autoHeartBeat")                     \
    X(pubKey_store, "_pubKey")                            \
    X(cryptoKeyAes, "cryptoKeyAes")                       \
    X(pubKeyStr, "pubKeyStr")                             \
    X(headers, "headers")                                 \
    X(pubKey, "pubKey")                                   \
    X(key, "key")                                         \
    X(version, "version")                                 \
    X(loginToken, "loginToken")                           \
    X(adjust_key_iv, "adjust_key_iv")                     \
    X(aes_cbc_encrypt, "aes_cbc_encrypt")                 \
    X(aes_cbc_decrypt, "aes_cbc_decrypt")                 \
    X(encrypt, "encrypt")                                 \
    X(Key, "Key")                                         \
    X(IV, "IV")                                           \
    X(Api, "Api")                                         \
    X(Time, "Time")                                       \
    X(Status, "Status")                                   \
    X(AdminNote, "AdminNote")                             \
    X(a, "a")                                             \
    X(b, "b")                                             \
    X(Msg, "Msg")                                         \
    X(Data, "Data")                                       \
    X(Token, "Token")                                     \
    X(CryptoKeyAes, "CryptoKeyAes")                       \
    X(AppWeb, "AppWeb")                                   \
    X(CryptoType, "CryptoType")                           \
    X(CryptoKeyPublic, "CryptoKeyPublic")                 \
    X(get, "get")                                         \
    X(ok, "ok")                                           \
    X(registered, "注册成功")                             \
    X(default_tag, KELTRA_DEFAULT_TAG)                    \
    X(GetToken, "GetToken")                               \
    X(UserLogin, "UserLogin")                             \
    X(LogOut, "LogOut")                                   \
    X(HeartBeat, "HeartBeat")                             \
    X(IsLogin, "IsLogin")                                 \
    X(NewUserInfo, "NewUserInfo")                         \
    X(OldPassWordSetPassWord, "OldPassWordSetPassWord")   \
    X(GetAppGongGao, "GetAppGongGao")                     \
    X(GetAppVersion, "GetAppVersion")                     \
    X(GetAppUpDataJson, "GetAppUpDataJson")               \
    X(UserOrKa, "UserOrKa")                               \
    X(PassWord, "PassWord")                               \
    X(Tab, "Tab")                                         \
    X(AppVer, "AppVer")                                   \
    X(User, "User")                                       \
    X(SuperPassWord, "SuperPassWord")                     \
    X(Qq, "Qq")                                           \
    X(Email, "Email")                                     \
    X(Phone, "Phone")                                     \
    X(NewPassWord, "NewPassWord")                         \
    X(OldPassWord, "OldPassWord")                         \
    X(Version, "Version")                                 \
    X(IsVersionAll, "IsVersionAll")                       \
    X(AppGongGao, "AppGongGao")                           \
    X(empty, "")

struct Names {
#define KELTRA_DECLARE_NAME(field, text) PyObject* field;
    KELTRA_NAMES(KELTRA_DECLARE_NAME)
#undef KELTRA_DECLARE_NAME
};

struct ModuleState {
    Names names;
    PyObject* key_type;     // the RSA public-key type held by softPara.pubKey
    PyObject* default_key;  // AESUtil's default key text
    PyObject* default_iv;   // AESUtil's default IV, shared by every instance made with it
    // log_error(logger, text) calls logger.error(text) from a Python frame of
    // this module's own (module/startup.cpp).
    PyObject* log_error;
    crypto::Algorithms* algorithms;
    bool http_initialised;  // libcurl's global set-up done by this module
    http::ChannelPool* channels;
};

extern PyModuleDef module_def;

inline ModuleState& state_of(PyObject* module) noexcept {
    return *static_cast<ModuleState*>(PyModule_GetState(module));
}

// The module that defined `type` (or a base of it): works for subclasses.
PyObject* module_of_type(PyTypeObject* type);

inline ModuleState& state_of_type(PyTypeObject* type) {
    return state_of(module_of_type(type));
}

}  // namespace keltra
