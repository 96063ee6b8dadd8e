#include "network/CSmtp.h"

CSmtp::CSmtp() = default;
CSmtp::~CSmtp() = default;

void CSmtp::SetSMTPServer(std::string const& host, unsigned short, bool) { m_Server = host; }
void CSmtp::SetSecurityType(SMTP_SECURITY_TYPE) {}
void CSmtp::SetSenderMail(std::string const&) {}
void CSmtp::SetSubject(std::string const&) {}
void CSmtp::AddRecipient(std::string const&, char const*) {}
void CSmtp::SetXPriority(int) {}
void CSmtp::SetLogin(std::string const&) {}
void CSmtp::SetPassword(std::string const&) {}
void CSmtp::SetSenderName(std::string const&) {}
void CSmtp::AddMsgLine(std::string const&) {}

void CSmtp::Send()
{
    // Until the mail client exists no mail can be sent; say so the way every failure is said.
    throw ECSmtp(m_Server.empty() ? ECSmtp::UNDEF_MAIL_SERVER : ECSmtp::SENDING_NOT_AVAILABLE);
}
