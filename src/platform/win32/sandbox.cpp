// The sandbox of a Windows child: a job of its own and a restricted token at low integrity.
//
// The child is created suspended with a restricted copy of the host's token (every privilege
// removed but the one to traverse folders, every group for denial only, the user kept so that it
// can open what is made for it) at the low integrity level, and put in its job before its first
// instruction. That is the kill-on-close job every launched child gets (process.cpp), with the
// sandbox's limits added, never a second one: the job ends every process in it once the launch's handle closes
// (JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE), allows no breakaway, holds the limits the host set
// (committed memory per process, CPU time per process, active processes) and the UI
// restrictions (no other desktop, no clipboard, no handles of other processes' windows, no
// global atoms, no system parameters, no display settings, no log-off). The channel's objects are
// given the low mandatory label (link.cpp), so that the child can open them; every other object
// of the host's stays at its own level, which a low-integrity process can neither write nor, for
// processes, read.
#if !defined(_WIN32)
#error "win32/sandbox.cpp is for Windows builds"
#endif

#include "platform/sandbox.h"

#include "platform/common/backend.h"

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <string>
#include <vector>

#include "platform/win32/sandbox_hooks.h"

namespace cmdp::platform {

namespace {

constexpr int32_t kJob = 0x1000, kRestrictedToken = 0x2000, kLowIntegrity = 0x4000;

class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() { Reset(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  void Reset(HANDLE h = nullptr) {
    if (h_ != nullptr && h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
    h_ = h;
  }
  HANDLE get() const { return h_; }
  HANDLE* out() { return &h_; }
  HANDLE release() {
    HANDLE h = h_;
    h_ = nullptr;
    return h;
  }

 private:
  HANDLE h_ = nullptr;
};

// The host's groups, for CreateRestrictedToken to make deny-only (the logon id and the integrity
// label are not groups that can be disabled, and are left out).
bool GroupsOf(HANDLE token, std::vector<BYTE>* buffer, std::vector<SID_AND_ATTRIBUTES>* out) {
  DWORD size = 0;
  GetTokenInformation(token, ::TokenGroups, nullptr, 0, &size);
  if (size == 0) return false;
  buffer->resize(size);
  if (!GetTokenInformation(token, ::TokenGroups, buffer->data(), size, &size)) return false;
  const auto* groups = reinterpret_cast<const TOKEN_GROUPS*>(buffer->data());
  for (DWORD i = 0; i < groups->GroupCount; ++i) {
    const DWORD attributes = groups->Groups[i].Attributes;
    if ((attributes & (SE_GROUP_INTEGRITY | SE_GROUP_LOGON_ID)) != 0) continue;
    out->push_back(SID_AND_ATTRIBUTES{groups->Groups[i].Sid, 0});
  }
  return true;
}

// A restricted primary token from the host's; `made` receives kRestrictedToken and
// kLowIntegrity as each is made.
HANDLE MakeToken(bool lowIntegrity, int32_t* made) {
  Handle own;
  if (!OpenProcessToken(GetCurrentProcess(),
                        TOKEN_DUPLICATE | TOKEN_QUERY | TOKEN_ADJUST_DEFAULT | TOKEN_ASSIGN_PRIMARY,
                        own.out())) {
    return nullptr;
  }
  std::vector<BYTE> groupBuffer;
  std::vector<SID_AND_ATTRIBUTES> groups;
  if (!GroupsOf(own.get(), &groupBuffer, &groups)) return nullptr;
  Handle restricted;
  if (!CreateRestrictedToken(own.get(), DISABLE_MAX_PRIVILEGE, static_cast<DWORD>(groups.size()),
                             groups.empty() ? nullptr : groups.data(), 0, nullptr, 0, nullptr,
                             restricted.out())) {
    return nullptr;
  }
  *made |= kRestrictedToken;
  if (lowIntegrity) {
    PSID low = nullptr;
    if (ConvertStringSidToSidW(L"S-1-16-4096", &low)) {
      TOKEN_MANDATORY_LABEL label = {};
      label.Label.Attributes = SE_GROUP_INTEGRITY;
      label.Label.Sid = low;
      if (SetTokenInformation(restricted.get(), TokenIntegrityLevel, &label,
                              sizeof(label) + GetLengthSid(low))) {
        *made |= kLowIntegrity;
      }
      LocalFree(low);
    }
  }
  return restricted.release();
}

// The sandbox's limits on the child's job (the kill-on-close job every launch gets): still kill on
// close, die on an unhandled exception, no breakaway (no flag allows one), the UI limits, the
// host's limits. False when the job refuses any of them.
bool AddSandboxLimits(HANDLE job, const SandboxSpec& spec) {
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
  DWORD flags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_DIE_ON_UNHANDLED_EXCEPTION;
  if (spec.processes != 0) {
    flags |= JOB_OBJECT_LIMIT_ACTIVE_PROCESS;
    limits.BasicLimitInformation.ActiveProcessLimit = spec.processes;
  }
  if (spec.memoryMiB != 0) {
    flags |= JOB_OBJECT_LIMIT_PROCESS_MEMORY;
    limits.ProcessMemoryLimit = static_cast<SIZE_T>(spec.memoryMiB) << 20;
  }
  if (spec.cpuSeconds != 0) {
    flags |= JOB_OBJECT_LIMIT_PROCESS_TIME;
    limits.BasicLimitInformation.PerProcessUserTimeLimit.QuadPart =
        static_cast<LONGLONG>(spec.cpuSeconds) * 10000000;
  }
  limits.BasicLimitInformation.LimitFlags = flags;
  if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof(limits))) {
    return false;
  }
  JOBOBJECT_BASIC_UI_RESTRICTIONS ui = {};
  ui.UIRestrictionsClass = JOB_OBJECT_UILIMIT_DESKTOP | JOB_OBJECT_UILIMIT_DISPLAYSETTINGS |
                           JOB_OBJECT_UILIMIT_EXITWINDOWS | JOB_OBJECT_UILIMIT_GLOBALATOMS |
                           JOB_OBJECT_UILIMIT_HANDLES | JOB_OBJECT_UILIMIT_READCLIPBOARD |
                           JOB_OBJECT_UILIMIT_SYSTEMPARAMETERS |
                           JOB_OBJECT_UILIMIT_WRITECLIPBOARD;
  return SetInformationJobObject(job, JobObjectBasicUIRestrictions, &ui, sizeof(ui)) != 0;
}

}  // namespace

int32_t SandboxLayersOfPlatform() { return kJob | kRestrictedToken | kLowIntegrity; }

namespace {

// "D:P(A;;GA;;;SY)(A;;GA;;;<the host's user>)S:(ML;;NW;;;LW)": the system and the host's user
// (which the child's restricted token keeps enabled, its groups being for denial only) may open
// it, nobody else, and the low label, its policy no-write-up, lets a low-integrity process write
// it. Empty when the user cannot be found.
const std::wstring& ChannelObjectSddl() {
  static const std::wstring sddl = [] {
    Handle token;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.out())) return std::wstring();
    DWORD size = 0;
    GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    std::vector<BYTE> buffer(size);
    if (size == 0 || !GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) {
      return std::wstring();
    }
    wchar_t* user = nullptr;
    if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &user)) {
      return std::wstring();
    }
    std::wstring text = L"D:P(A;;GA;;;SY)(A;;GA;;;" + std::wstring(user) + L")S:(ML;;NW;;;LW)";
    LocalFree(user);
    return text;
  }();
  return sddl;
}

}  // namespace

bool win32::LabelForLowIntegrity(HANDLE object) {
  const std::wstring& sddl = ChannelObjectSddl();
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (sddl.empty() || !ConvertStringSecurityDescriptorToSecurityDescriptorW(
                          sddl.c_str(), SDDL_REVISION_1, &sd, nullptr)) {
    return false;
  }
  PACL dacl = nullptr, sacl = nullptr;
  BOOL daclPresent = FALSE, saclPresent = FALSE, defaulted = FALSE;
  bool ok = GetSecurityDescriptorDacl(sd, &daclPresent, &dacl, &defaulted) && daclPresent &&
            GetSecurityDescriptorSacl(sd, &saclPresent, &sacl, &defaulted) && saclPresent;
  // The label first: a system that keeps none (Wine) still gets the DACL.
  if (ok) {
    SetSecurityInfo(object, SE_KERNEL_OBJECT, LABEL_SECURITY_INFORMATION, nullptr, nullptr,
                    nullptr, sacl);
    ok = SetSecurityInfo(object, SE_KERNEL_OBJECT,
                         DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                         nullptr, dacl, nullptr) == ERROR_SUCCESS;
  }
  LocalFree(sd);
  return ok;
}

bool os::ProcessLaunchSandboxed(const wchar_t* path, const SandboxSpec& spec,
                                LaunchedProcess* out, SandboxResult* result) {
  SandboxResult got;
  const bool strict = spec.mode == SandboxMode::kOn;
  auto refuse = [&](int32_t layers) {
    got.refused |= layers;
    if (result != nullptr) *result = got;
  };

  // The child's one job: the one every launch gets, with the sandbox's limits added.
  Handle job(win32::NewKillOnCloseJob());
  if (job.get() != nullptr && AddSandboxLimits(job.get(), spec)) {
    got.layers |= kJob;
  } else {
    refuse(kJob);
    if (strict) return false;
  }
  int32_t tokenLayers = 0;
  Handle token(MakeToken(true, &tokenLayers));
  got.layers |= tokenLayers;
  const int32_t missing = (kRestrictedToken | kLowIntegrity) & ~tokenLayers;
  if (missing != 0) {
    refuse(missing);
    if (strict) {
      SetLastError(ERROR_NOT_SUPPORTED);
      return false;
    }
  }
  // Strict: the child runs in its job or not at all. Otherwise a job that cannot hold it (a host
  // in a job that neither nests nor allows breakaway) is given up, and the layer reported.
  const bool limited = (got.layers & kJob) != 0;
  bool jobRefused = false;
  const bool launched = win32::LaunchInJob(path, token.get(), job.release(), strict,
                                           (got.layers & kLowIntegrity) != 0, out, &jobRefused);
  if (limited && jobRefused) {
    got.layers &= ~kJob;
    got.refused |= kJob;
  }
  if (result != nullptr) *result = got;
  return launched;
}

}  // namespace cmdp::platform
