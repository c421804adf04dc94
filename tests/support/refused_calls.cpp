#include "refused_calls.h"

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

bool RefuseCalls(const RefusedCall* calls, int count) {
    static RuleSet set;
    static FilterProgram program;
    if (count > kMaxRules) {
        return false;
    }
    set = RuleSet{};
    set.otherwise = FilterAllow();
    set.count = count;
    for (int i = 0; i < count; ++i) {
        CallRule& rule = set.rules[i];
        rule.number = calls[i].number;
        rule.action = FilterFail(calls[i].error);
        rule.refused = FilterAllow();
        rule.test_count = calls[i].test_count;
        for (int t = 0; t < calls[i].test_count && t < kMaxTestsPerRule; ++t) {
            rule.tests[t] = calls[i].tests[t];
        }
    }
    if (BuildFilterProgram(&set, &program) != FilterError::kNone ||
        prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        return false;
    }
    sock_fprog filter{static_cast<unsigned short>(program.length), program.code};
    return syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &filter) == 0;
}
