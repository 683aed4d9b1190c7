# Helpers shared by .ci/run and .ci/sanitize (sourced, not run).

# A work folder for the whole run, removed on exit, interrupt or kill.
# Temporary files of pip and pytest go there too (TMPDIR).
ci_workdir() {
    CI_WORK="$(mktemp -d "${TMPDIR:-/tmp}/quor-ci.XXXXXX")"
    trap 'rm -rf "$CI_WORK"' EXIT
    trap 'exit 130' INT
    trap 'exit 143' TERM
    mkdir "$CI_WORK/tmp"
    export TMPDIR="$CI_WORK/tmp"
}

ci_log() { printf 'ci: %s\n' "$*"; }

# Path of a CPython interpreter for VERSION (e.g. 3.10), or nothing. pyenv's
# shims refuse versions that are not selected, so each candidate is run.
ci_find_python() {
    local version="$1" candidate
    local pyenv_root="${PYENV_ROOT:-$HOME/.pyenv}"
    local candidates=()
    mapfile -t candidates < <(printf '%s\n' "$pyenv_root"/versions/"$version".*/bin/python"$version" | sort -V -r)
    candidates+=("$(command -v "python$version" 2>/dev/null || true)" \
                 "/usr/local/bin/python$version" "/usr/bin/python$version")
    for candidate in "${candidates[@]}"; do
        [ -n "$candidate" ] && [ -x "$candidate" ] || continue
        if [ "$("$candidate" -c 'import sys; print("%d.%d" % sys.version_info[:2])' 2>/dev/null)" = "$version" ]; then
            printf '%s\n' "$candidate"
            return 0
        fi
    done
    return 1
}

# The test requirements for a version: requirements-test-pyXY.txt where the
# pins differ from requirements-test.txt.
ci_requirements_for() {
    local file="requirements-test-py${1/./}.txt"
    [ -f "$file" ] || file=requirements-test.txt
    printf '%s\n' "$file"
}

# ci_venv PYTHON DIR REQUIREMENTS... : a virtual environment with the given
# requirement files installed (pip's download cache is kept between runs).
ci_venv() {
    local python="$1" dir="$2"
    shift 2
    "$python" -m venv "$dir"
    local args=()
    for req in "$@"; do args+=(-r "$req"); done
    "$dir/bin/python" -m pip install -q --progress-bar off "${args[@]}"
}

# ci_wheel VENV OUTDIR [pip options...] : builds quor's wheel with the
# environment's own build tools (no build isolation), so the compile line
# stays the same and a build folder can be reused.
ci_wheel() {
    local venv="$1" out="$2"
    shift 2
    "$venv/bin/python" -m pip wheel -q --progress-bar off --no-build-isolation --no-deps \
        -w "$out" "$@" .
    ls "$out"/quor-*.whl
}

# Seconds since START, for the timing lines.
ci_since() { echo $(( $(date +%s) - $1 )); }
