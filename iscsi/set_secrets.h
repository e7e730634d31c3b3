// "vandelor set-secrets": sets or clears a host's CHAP secrets in config.xml, the secrets read
// from standard input so that they never stand on a command line other users can see.
#pragma once

#include <string>
#include <vector>

namespace vandelor::iscsi {

// `args` are the arguments after "set-secrets"; `default_config` is the config.xml the target
// reads when --config is not given. Returns the exit status: 0 when the file was written, 1
// when it was not (the reason on standard error), 2 for a command line that cannot be used.
int SetSecretsCommand(const std::vector<std::string>& args, const std::string& default_config);

}  // namespace vandelor::iscsi
