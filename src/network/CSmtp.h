// The SMTP mail client. `Send` reports every failure by throwing `ECSmtp`, the client's own
// error type (not derived from std::exception).
#pragma once

#include <string>

class ECSmtp
{
public:
    enum CSmtpError
    {
        CSMTP_NO_ERROR = 0,
        UNDEF_MAIL_SERVER = 1,
        SENDING_NOT_AVAILABLE = 2,
    };
    explicit ECSmtp(CSmtpError code) : m_ErrorCode(code) {}
    CSmtpError GetErrorNum() const { return m_ErrorCode; }

private:
    CSmtpError m_ErrorCode;
};

enum SMTP_SECURITY_TYPE
{
    NO_SECURITY = 0,
    USE_TLS = 1,
    USE_SSL = 2,
};

class CSmtp
{
public:
    CSmtp();
    ~CSmtp();

    void SetSMTPServer(std::string const& host, unsigned short port, bool authenticate);
    void SetSecurityType(SMTP_SECURITY_TYPE type);
    void SetSenderMail(std::string const& address);
    void SetSubject(std::string const& subject);
    void AddRecipient(std::string const& address, char const* name = nullptr);
    void SetXPriority(int priority);
    void SetLogin(std::string const& login);
    void SetPassword(std::string const& password);
    void SetSenderName(std::string const& name);
    void AddMsgLine(std::string const& line);
    void Send();

private:
    std::string m_Server;
};
