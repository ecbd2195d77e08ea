#!/usr/bin/env bash
# Fails when a source file outside src/platform/ includes an operating-system
# header or asks which system it is built for: everything that differs
# between systems lives in src/platform/, one implementation file per system.
# The unit tests' own platform helper (tests/unit/test_platform.*) is the one
# other place allowed to.
set -euo pipefail
cd "$(dirname "$0")/.."

# Headers of POSIX and of Windows (any case: Windows headers are spelt both
# ways). Standard C and C++ headers (<csignal>, <cstdio>, ...) are allowed.
headers='unistd|fcntl|spawn|poll|signal|dirent|pwd|grp|dlfcn|termios|pthread|sched|syslog|netdb|ifaddrs|errno|io|direct|process|share|windows|winsock|winsock2|ws2tcpip|ws2def|mswsock|winbase|winnt|windef|winerror|winternl|ntstatus|shellapi|shlobj|sddl|aclapi|accctrl|wincrypt|bcrypt|psapi|tlhelp32|userenv|objbase|ole2|conio|malloc'
include_re="^[[:space:]]*#[[:space:]]*include[[:space:]]*<((sys|arpa|netinet|net|linux|asm|mach)/[^>]+|(${headers})\.h)>"
macro_re='\b(_WIN32|_WIN64|__linux__|__linux|__APPLE__|__unix__|__unix|_POSIX_VERSION|__MINGW32__|__MINGW64__|_MSC_VER|__CYGWIN__|WIN32)\b'

status=0
while IFS= read -r -d '' file; do
  case "$file" in
    src/platform/*) continue ;;
  esac
  if grep -nEi "$include_re" "$file" >/tmp/.narv-platform-check.$$ 2>/dev/null; then
    sed "s|^|$file:|; s|\$|  <- operating-system header outside src/platform/|" /tmp/.narv-platform-check.$$
    status=1
  fi
  # Preprocessor tests of the system, in #if/#ifdef/#elif lines and
  # defined(...) anywhere.
  if grep -nE "^[[:space:]]*#[[:space:]]*(if|ifdef|ifndef|elif)\b.*${macro_re}" "$file" \
      >/tmp/.narv-platform-check.$$ 2>/dev/null; then
    sed "s|^|$file:|; s|\$|  <- system test outside src/platform/|" /tmp/.narv-platform-check.$$
    status=1
  fi
done < <(find src -type f \( -name '*.cpp' -o -name '*.h' -o -name '*.hpp' -o -name '*.cc' \) -print0 | sort -z)
rm -f /tmp/.narv-platform-check.$$

# The unit tests ask only through test_platform.h.
while IFS= read -r -d '' file; do
  case "$file" in
    tests/unit/test_platform.*) continue ;;
  esac
  if grep -nEi "$include_re" "$file" >/tmp/.narv-platform-check.$$ 2>/dev/null ||
     grep -nE "^[[:space:]]*#[[:space:]]*(if|ifdef|ifndef|elif)\b.*${macro_re}" "$file" \
       >>/tmp/.narv-platform-check.$$ 2>/dev/null; then
    if [ -s /tmp/.narv-platform-check.$$ ]; then
      sed "s|^|$file:|; s|\$|  <- system-specific code outside tests/unit/test_platform.*|" \
        /tmp/.narv-platform-check.$$
      status=1
    fi
  fi
done < <(find tests/unit -type f \( -name '*.cpp' -o -name '*.h' \) -print0 2>/dev/null | sort -z)
rm -f /tmp/.narv-platform-check.$$

if [ "$status" -ne 0 ]; then
  echo "check-platform-layer: operating-system code belongs in src/platform/ (see docs/PLATFORM.md)" >&2
else
  echo "check-platform-layer: ok"
fi
exit "$status"
