/*
 * Holds the fixed window titles and Korean status messages as constants; being inline, they share
 * one definition across the source files that include them.
 */
#pragma once
// Texts the updater shows, byte for byte (UTF-8).

namespace ns {

inline constexpr const char* kApplicationTitle = "Lumox Downloader";
inline constexpr const char* kClientWindowTitle = "Lumox";

inline constexpr const char* kTextPleaseWait = "업데이트 하는 동안 기다려주시기 바랍니다...";
inline constexpr const char* kTextConnecting = "서버에 접속중입니다...";
inline constexpr const char* kTextCheckingVersion = "버전을 검사합니다...";
inline constexpr const char* kTextDownloading = "업데이트된 정보를 내려받습니다...";
inline constexpr const char* kTextStarting = "프로그램을 시작합니다...";

}  // namespace ns
