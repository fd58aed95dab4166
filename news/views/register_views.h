// Plugs the news reader into the console and fills its view hooks at start-up.
#pragma once

void news_register();
