#!/usr/bin/env bash
# Signs the app bundle or its disk image with the Developer ID and the hardened runtime, has
# Apple notarize it and staples the ticket to it, so Gatekeeper opens it without a network.
#   PELK_SIGN_IDENTITY="Developer ID Application: <name> (<team>)" PELK_NOTARY_PROFILE=<profile> \
#     packaging/macos/sign-and-notarize.sh <path/to/pelk-desktop.app | path/to/image.dmg>
# A bundle is signed from the inside out (libraries, Qt's plug-ins and frameworks, then the app
# with its entitlements) and sent zipped; a disk image, made from a bundle signed so, is signed
# and sent as it is. The profile is made once with `xcrun notarytool store-credentials`, which
# keeps the credentials in the keychain: no password is ever on a command line.
set -euo pipefail

readonly ME=${0##*/}
ENTITLEMENTS="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/pelk-desktop.entitlements"
readonly ENTITLEMENTS

stop() {
    echo "$ME: $*" >&2
    exit 1
}

# Checks the argument, the environment and the tools before anything is touched; sets `kind`.
check_inputs() {
    case "$target" in
        *.app)
            [ -d "$target" ] || stop "no app bundle at $target"
            [ -f "$target/Contents/Info.plist" ] || stop "$target is not an app bundle: it has no Contents/Info.plist"
            kind=app
            ;;
        *.dmg)
            [ -f "$target" ] || stop "no disk image at $target"
            kind=dmg
            ;;
        *) stop "$target is neither an .app bundle nor a .dmg disk image" ;;
    esac
    [ -n "${PELK_SIGN_IDENTITY:-}" ] ||
        stop "PELK_SIGN_IDENTITY is not set: the Developer ID Application identity to sign with (security find-identity -v -p codesigning)"
    [ -n "${PELK_NOTARY_PROFILE:-}" ] ||
        stop "PELK_NOTARY_PROFILE is not set: the notarytool keychain profile (xcrun notarytool store-credentials <profile>)"
    local tools=(codesign xcrun) tool
    [ "$kind" = dmg ] || tools+=(ditto)
    for tool in "${tools[@]}"; do
        command -v "$tool" >/dev/null || stop "$tool is not on the PATH: it comes with macOS and Xcode's command line tools (xcode-select --install)"
    done
    [ -f "$ENTITLEMENTS" ] || stop "the entitlements file $ENTITLEMENTS is missing"
}

sign() {
    codesign --force --options runtime --timestamp --sign "$PELK_SIGN_IDENTITY" "$@"
}

# The code inside a bundle, each item after everything it contains (find -depth), so a
# framework is signed over its already signed contents. Links are left: they are not code.
nested_code() {
    find "$1/Contents" -depth ! -type l \( -name '*.dylib' -o -name '*.so' -o -name '*.framework' \
        -o -name '*.bundle' -o -name '*.plugin' -o -name '*.app' -o -name '*.xpc' -o -name '*.appex' \) -print0
}

# The main executable is signed with the bundle, which takes the entitlements.
sign_app() {
    local item
    while IFS= read -r -d '' item; do
        sign "$item"
    done < <(nested_code "$target")
    sign --entitlements "$ENTITLEMENTS" "$target"
}

sign_dmg() {
    codesign --force --timestamp --sign "$PELK_SIGN_IDENTITY" "$target"
}

# Sends `submission` and waits for the verdict. notarytool ends with status 0 on a rejection
# too, so the verdict is read from its answer.
notarize() {
    local submission=$1 answer status id
    answer=$(xcrun notarytool submit "$submission" --keychain-profile "$PELK_NOTARY_PROFILE" --wait \
        --output-format json) || stop "notarytool could not submit $submission (its message is above)"
    echo "$answer"
    status=$(sed -n 's/.*"status" *: *"\([^"]*\)".*/\1/p' <<<"$answer")
    id=$(sed -n 's/.*"id" *: *"\([^"]*\)".*/\1/p' <<<"$answer")
    [ "$status" = Accepted ] ||
        stop "notarization of $target ended ${status:-without a verdict}; Apple's reasons: xcrun notarytool log ${id:-<id>} --keychain-profile $PELK_NOTARY_PROFILE"
}

main() {
    [ $# -eq 1 ] || {
        echo "usage: $ME <path/to/pelk-desktop.app | path/to/image.dmg>" >&2
        exit 2
    }
    target=${1%/}
    check_inputs

    echo "$ME: signing $target"
    "sign_$kind"
    codesign --verify --deep --strict --verbose=2 "$target"

    echo "$ME: notarizing $target (this takes a few minutes)"
    if [ "$kind" = app ]; then
        work=$(mktemp -d)
        trap 'rm -rf "$work"' EXIT
        local zip
        zip="$work/$(basename "$target" .app).zip"
        ditto -c -k --keepParent "$target" "$zip"
        notarize "$zip"
    else
        notarize "$target"
    fi

    xcrun stapler staple "$target"
    xcrun stapler validate "$target"
    echo "$ME: $target is signed, notarized and stapled"
}

main "$@"
