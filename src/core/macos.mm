#include "core/macos.h"

#import <Foundation/Foundation.h>

namespace pelk_desktop::macos {

Result<std::filesystem::path> move_to_trash(const std::filesystem::path& item) {
    @autoreleasepool {
        NSURL* url = [NSURL fileURLWithFileSystemRepresentation:item.c_str() isDirectory:NO relativeToURL:nil];
        NSURL* went = nil;
        NSError* error = nil;
        if (![NSFileManager.defaultManager trashItemAtURL:url resultingItemURL:&went error:&error]) {
            const char* description = error ? error.description.UTF8String : nullptr;
            return fail(Error(description ? description : "no reason given").context("没能移到废纸篓"));
        }
        return went ? std::filesystem::path(went.fileSystemRepresentation) : std::filesystem::path();
    }
}

}  // namespace pelk_desktop::macos
