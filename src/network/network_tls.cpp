// Network start-up: the key and self-signed certificate made at each start, the TLS server
// context, the game, administrator and UDP endpoints, and the process-wide network state.
#include "network/network.h"

#include <netdb.h>
#include <poll.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <ctime>
#include <locale>
#include <map>

#include "common/logger.h"
#include "server/settings.h"
#include "server/system.h"

int NetworkClass::Socket = -1;
int NetworkClass::AdminSocket = -1;
int NetworkClass::UDPSocket = -1;
ssl_ctx_st* NetworkClass::ctx = nullptr;
std::atomic<uint64_t> NetworkClass::OverallClientCount{0};
std::atomic<uint64_t> NetworkClass::NumConnectedOtherServers{0};
std::atomic<uint32_t> NetworkClass::NumAdminConnections{0};
EOnlineMode NetworkClass::OnlineMode = EOnlineMode_Offline;
THREAD NetworkClass::UDPThreadHandle;
MUTEX NetworkClass::UDPSocketMutex;
MUTEX NetworkClass::RelayServerAddressMutex;
std::pair<std::string, uint16_t> NetworkClass::PublicAddress{"", 0};
std::pair<std::string, uint16_t> NetworkClass::RelayServerAddress{"", 0};
std::atomic<uint32_t> NetworkClass::HandshakesPerAddress{NetworkLimits::MaxHandshakesPerAddress};
std::atomic<uint32_t> NetworkClass::UnauthenticatedPerAddress{NetworkLimits::MaxUnauthenticatedPerAddress};
std::atomic<uint32_t> NetworkClass::UnauthenticatedAdminPerAddress{NetworkLimits::MaxUnauthenticatedAdminPerAddress};
std::atomic<int64_t> NetworkClass::PreLoginLimitSeconds{NetworkLimits::PreLoginLimitSeconds};
std::atomic<uint64_t> NetworkClass::PendingReceivedBytes{0};

namespace
{
EVP_PKEY* ServerPrivateKey = nullptr;
X509* ServerCertificate = nullptr;

void LogStartup(std::string const& text)
{
    Logger::Write(Logger::STARTUP_LOG, LOGLEVEL_ERROR, text);
}

std::string OpenSSLErrorText()
{
    char text[256] = {};
    ERR_error_string_n(ERR_get_error(), text, sizeof(text));
    return text;
}

std::atomic<uint32_t> HandshakeCount{0};
std::atomic<uint32_t> AdminHandshakeCount{0};

// Connections per source address that have not logged in yet, and their handshakes.
struct AddressSlots_t
{
    uint32_t Handshakes = 0;
    uint32_t Unlogged = 0;
    uint32_t UnloggedAdmin = 0;
};
MUTEX AddressSlotsMutex;
std::map<std::string, AddressSlots_t> AddressSlots; // guarded by AddressSlotsMutex

// What a failing step of opening an endpoint logs; empty texts log nothing.
struct EndpointMessages_t
{
    char const* Lookup = "";
    char const* Create = "";
    char const* Listen = "";
};

// Opens one listening endpoint on `port`; -1 on failure with `message` set to what to log.
int OpenEndpoint(uint32_t port, int socketType, int bindAttempts, bool clearReuseAddress,
                 EndpointMessages_t const& messages, std::string& message)
{
    addrinfo hints{};
    hints.ai_flags = AI_PASSIVE;
    hints.ai_family = Settings::ForceIPv4 ? AF_INET : AF_INET6;
    hints.ai_socktype = socketType;
    hints.ai_protocol = socketType == SOCK_STREAM ? IPPROTO_TCP : IPPROTO_UDP;
    addrinfo* result = nullptr;
    std::string const portText = std::to_string(port);
    if (getaddrinfo(nullptr, portText.c_str(), &hints, &result) != 0 || !result)
    {
        message = messages.Lookup;
        if (result) freeaddrinfo(result);
        return -1;
    }
    int const s = socket(result->ai_family, result->ai_socktype, result->ai_protocol);
    if (s < 0)
    {
        message = messages.Create;
        freeaddrinfo(result);
        return -1;
    }
    if (result->ai_family == AF_INET6)
    {
        int off = 0;
        setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off));
    }
    if (!SetSocketBlocking(s, false))
    {
        close(s);
        freeaddrinfo(result);
        return -1;
    }
    if (clearReuseAddress)
    {
        int value = 0;
        setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &value, sizeof(value));
    }
    bool bound = false;
    for (int attempt = 0; attempt < bindAttempts && !bound; ++attempt)
    {
        bound = bind(s, result->ai_addr, result->ai_addrlen) == 0;
        if (!bound && bindAttempts > 1) Sleep(10000);
    }
    freeaddrinfo(result);
    if (!bound)
    {
        message = "Could not bind socket on port " + portText + ". The port may be already in use.";
        close(s);
        return -1;
    }
    if (socketType == SOCK_STREAM && listen(s, 4096) != 0)
    {
        message = messages.Listen;
        close(s);
        return -1;
    }
    return s;
}
} // namespace

evp_pkey_st* GetServerPrivateKey()
{
    return ServerPrivateKey;
}

x509_st* GetServerCertificate()
{
    return ServerCertificate;
}

int callback(int type, int, void*)
{
    char c = 'B';
    if (type == 0) c = '.';
    else if (type == 1) c = '+';
    else if (type == 2) c = '*';
    else if (type == 3) c = '\n';
    fputc(c, stderr);
    return 1;
}

namespace
{
int KeyGenCallback(EVP_PKEY_CTX* keyContext)
{
    return callback(EVP_PKEY_CTX_get_keygen_info(keyContext, 0), 0, nullptr);
}
} // namespace

int add_ext(x509_st* certificate, int nid, char const* value)
{
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    if (!extension) return 0;
    X509_add_ext(certificate, extension, -1);
    X509_EXTENSION_free(extension);
    return 1;
}

int mkcert(x509_st** certificateOut, evp_pkey_st** keyOut, int bits, int serial, int days)
{
    EVP_PKEY* key = (keyOut && *keyOut) ? *keyOut : nullptr;
    bool const ownKey = key == nullptr;
    if (ownKey)
    {
        EVP_PKEY_CTX* keyContext = EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr);
        if (!keyContext) return 0;
        bool ok = EVP_PKEY_keygen_init(keyContext) == 1 && EVP_PKEY_CTX_set_rsa_keygen_bits(keyContext, bits) == 1;
        if (ok)
        {
            EVP_PKEY_CTX_set_cb(keyContext, KeyGenCallback);
            ok = EVP_PKEY_keygen(keyContext, &key) == 1;
        }
        EVP_PKEY_CTX_free(keyContext);
        if (!ok) return 0;
    }
    X509* certificate = (certificateOut && *certificateOut) ? *certificateOut : X509_new();
    bool const ownCertificate = !(certificateOut && *certificateOut);
    if (!certificate)
    {
        if (ownKey) EVP_PKEY_free(key);
        return 0;
    }
    X509_set_version(certificate, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), serial);
    X509_gmtime_adj(X509_getm_notBefore(certificate), 0);
    X509_gmtime_adj(X509_getm_notAfter(certificate), long(60) * 60 * 24 * days);
    X509_set_pubkey(certificate, key);
    X509_NAME* name = X509_get_subject_name(certificate);
    X509_NAME_add_entry_by_txt(name, "C", MBSTRING_ASC, reinterpret_cast<unsigned char const*>("UK"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<unsigned char const*>("OpenSSL Group"), -1,
                               -1, 0);
    X509_set_issuer_name(certificate, name);
    add_ext(certificate, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(certificate, NID_key_usage, "critical,keyCertSign,cRLSign");
    add_ext(certificate, NID_subject_key_identifier, "hash");
    add_ext(certificate, NID_netscape_cert_type, "sslCA");
    add_ext(certificate, NID_netscape_comment, "example comment extension");
    // The TLS library refuses MD5-signed certificates at its default security level, so the
    // certificate is signed with SHA-256; every other field is as before.
    if (X509_sign(certificate, key, EVP_sha256()) <= 0)
    {
        if (ownCertificate) X509_free(certificate);
        if (ownKey) EVP_PKEY_free(key);
        ERR_clear_error();
        return 0;
    }
    if (certificateOut) *certificateOut = certificate;
    if (keyOut) *keyOut = key;
    return 1;
}

bool CreateSSLCertificate(x509_st*& certificate, evp_pkey_st*& key)
{
    return mkcert(&certificate, &key, 2048, 0, 365) == 1;
}

std::vector<unsigned int> GetNetworkInterfaceIndices(unsigned int)
{
    return {};
}

bool NetworkClass::TryStartHandshake(bool administration)
{
    std::atomic<uint32_t>& counter = administration ? AdminHandshakeCount : HandshakeCount;
    uint32_t const limit =
        administration ? NetworkLimits::MaxConcurrentAdminHandshakes : NetworkLimits::MaxConcurrentHandshakes;
    uint32_t count = counter.load();
    do
    {
        if (count >= limit) return false;
    } while (!counter.compare_exchange_weak(count, count + 1));
    return true;
}

void NetworkClass::HandshakeFinished(bool administration)
{
    --(administration ? AdminHandshakeCount : HandshakeCount);
}

uint32_t NetworkClass::GetHandshakeCount()
{
    return HandshakeCount.load() + AdminHandshakeCount.load();
}

bool NetworkClass::TakeAddressSlots(std::string const& address, bool administration)
{
    LOCK lock(AddressSlotsMutex);
    AddressSlots_t& slots = AddressSlots[address];
    uint32_t& unlogged = administration ? slots.UnloggedAdmin : slots.Unlogged;
    uint32_t const limit = administration ? UnauthenticatedAdminPerAddress.load() : UnauthenticatedPerAddress.load();
    if (slots.Handshakes >= HandshakesPerAddress.load() || unlogged >= limit)
    {
        if (slots.Handshakes == 0 && slots.Unlogged == 0 && slots.UnloggedAdmin == 0) AddressSlots.erase(address);
        return false;
    }
    ++slots.Handshakes;
    ++unlogged;
    return true;
}

void NetworkClass::HandshakeAddressDone(std::string const& address)
{
    LOCK lock(AddressSlotsMutex);
    auto found = AddressSlots.find(address);
    if (found == AddressSlots.end()) return;
    if (found->second.Handshakes) --found->second.Handshakes;
}

void NetworkClass::ReleaseAddressSlot(std::string const& address, bool administration)
{
    LOCK lock(AddressSlotsMutex);
    auto found = AddressSlots.find(address);
    if (found == AddressSlots.end()) return;
    uint32_t& unlogged = administration ? found->second.UnloggedAdmin : found->second.Unlogged;
    if (unlogged) --unlogged;
    if (found->second.Handshakes == 0 && found->second.Unlogged == 0 && found->second.UnloggedAdmin == 0)
        AddressSlots.erase(found);
}

void NetworkClass::ReleaseAddressSlot(Client_t& client)
{
    if (!client.m_HoldsAddressSlot) return;
    client.m_HoldsAddressSlot = false;
    ReleaseAddressSlot(client.m_Address, client.m_Administration);
}

void NetworkClass::WaitForSocket(int socket, bool forWriting, int ms)
{
    pollfd entry{socket, static_cast<short>(forWriting ? POLLOUT : POLLIN), 0};
    poll(&entry, 1, ms);
}

std::pair<std::string, uint16_t> NetworkClass::GetPublicAddress()
{
    LOCK lock(RelayServerAddressMutex);
    return PublicAddress;
}

bool NetworkClass::Initialize(bool, EOnlineMode onlineMode, bool waitForPort)
{
    OnlineMode = onlineMode;
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);

    // A second start in one process (tests) replaces what the first one made.
    if (ctx) SSL_CTX_free(ctx);
    ctx = nullptr;
    if (ServerPrivateKey) EVP_PKEY_free(ServerPrivateKey);
    ServerPrivateKey = nullptr;
    if (ServerCertificate) X509_free(ServerCertificate);
    ServerCertificate = nullptr;

    X509* certificate = nullptr;
    EVP_PKEY* key = nullptr;
    if (!CreateSSLCertificate(certificate, key))
    {
        LogStartup("Could not create SSL certificate.");
        return false;
    }
    ServerPrivateKey = key;
    ServerCertificate = certificate;

    ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx || SSL_CTX_use_certificate(ctx, certificate) != 1 || SSL_CTX_use_PrivateKey(ctx, key) != 1 ||
        SSL_CTX_check_private_key(ctx) != 1)
    {
        LogStartup("SSL error: " + OpenSSLErrorText());
        ERR_clear_error();
        return false;
    }
    // A write that would block is retried from the same queued bytes, which may have moved
    // (per-destination copies), so the library must not insist on the same address.
    SSL_CTX_set_mode(ctx, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);

    OverallClientCount = 0;
    Socket = -1;
    uint32_t const port = Settings::Port;
    std::string message;
    Socket = OpenEndpoint(port, SOCK_STREAM, waitForPort ? 13 : 1, true,
                          {"getaddrinfo failed.", "Could not create socket.", "Could not listen for new connections."},
                          message);
    if (Socket < 0)
    {
        if (!message.empty()) LogStartup(message);
        return false;
    }
    message.clear();
    AdminSocket = OpenEndpoint(port + 1, SOCK_STREAM, 1, false, {"", "Could not create socket.", ""}, message);
    if (AdminSocket < 0)
    {
        if (!message.empty()) LogStartup(message);
        return false;
    }
    message.clear();
    UDPSocket = OpenEndpoint(port, SOCK_DGRAM, 1, false, {"", "", ""}, message);
    if (UDPSocket < 0)
    {
        if (!message.empty()) LogStartup(message);
        return false;
    }
    if (!CreateThread(UDPThreadHandle, &NetworkClass::UDPNetworkThread, nullptr)) return false;
    return true;
}

void Network::DecodeAddressString(std::string address, std::string& host, std::string& port,
                                  unsigned short defaultPort)
{
    std::locale const classic = std::locale::classic();
    size_t begin = 0;
    size_t end = address.size();
    while (begin < end && std::isspace(address[begin], classic)) ++begin;
    while (end > begin && std::isspace(address[end - 1], classic)) --end;
    address = address.substr(begin, end - begin);

    size_t colons = 0;
    for (char c : address) colons += c == ':';
    size_t const last = address.rfind(':');
    bool split = colons >= 2 ? address.find(']') != std::string::npos : colons == 1;
    if (split)
    {
        host = address.substr(0, last);
        port = address.substr(last + 1);
    }
    else
    {
        host = address;
        port = std::to_string(defaultPort);
    }
}
