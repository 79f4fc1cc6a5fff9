// Names that both programs share.
#pragma once

#include <string_view>

namespace quillet {

inline constexpr std::string_view kServiceName = "QuilletServer";
inline constexpr std::string_view kServiceDisplayName = "QuilletServer";
// The service program's file name; this platform's programs carry no suffix.
inline constexpr std::string_view kServiceProgramName = "QuilletService";
inline constexpr std::string_view kControlProgramName = "QuilletControl";
inline constexpr std::string_view kLogFileName = "QuilletServer.log";
inline constexpr std::string_view kDocrootFolderName = "docroot";

// The settings key below HKEY_LOCAL_MACHINE, as written (the leading "\" makes it absolute).
inline constexpr std::string_view kSettingsKeyPath = "\\SOFTWARE\\Veltrand\\QuilletServer";
inline constexpr std::string_view kValueScanner = "Scanner";
inline constexpr std::string_view kValueDescription = "Description";
inline constexpr std::string_view kValueWebPort = "WebPort";
inline constexpr std::string_view kDefaultWebPort = "8001";
inline constexpr std::string_view kValueImageKeepMinutes = "ImageKeepMinutes";
inline constexpr std::string_view kValueScanTimeoutSeconds = "ScanTimeoutSeconds";
// The client networks the service answers (see the README); absent or empty: everyone.
inline constexpr std::string_view kValueAllowedClients = "AllowedClients";
// The web server over TLS: its port (absent or empty: no TLS), and the PEM files of its
// certificate chain and key (absent: the machine's self-signed pair under tls/ of the machine
// root).
inline constexpr std::string_view kValueTlsPort = "TlsPort";
inline constexpr std::string_view kValueTlsCertificate = "TlsCertificate";
inline constexpr std::string_view kValueTlsKey = "TlsKey";

// The inbound firewall rules of the web port: the panel creates the first and deletes all three.
inline constexpr std::string_view kFirewallRuleWeb = "QuilletServer Web";
inline constexpr std::string_view kFirewallRuleTcp = "QuilletServer TCP";
inline constexpr std::string_view kFirewallRuleUdp = "QuilletServer UDP";

}  // namespace quillet
