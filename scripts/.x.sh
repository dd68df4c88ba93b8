#!/usr/bin/env bash
set -eu
scripts/install-packages.sh --tests openmpi mpich >/dev/null
for mpi in openmpi mpich; do
  scripts/build.sh "$mpi" >/dev/null
  (cd "build/$mpi" && ctest -R '^check\.(install|switch-apart|silent-host|once-in-two|tree|healthy|healthy-login|inbound-firewall|dead-switch|one-link|link-down|launcher-firewall|no-entry)$' -j8 --output-on-failure 2>&1 | grep -E "Test +#|tests passed|FAIL:" ) || true
done
python3 -m pytest -q tests/check 2>&1 | tail -2
